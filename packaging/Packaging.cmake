# Installing and packaging: the game in bin, its desktop entry and icon where
# desktop menus look for them, and a .deb built by `cpack -G DEB`.
include(GNUInstallDirs)

install(TARGETS roruvir RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir-48.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME roruvir.png)

set(CPACK_PACKAGE_NAME roruvir)
set(CPACK_PACKAGE_VENDOR "roruvir maintainers")
set(CPACK_PACKAGE_CONTACT "roruvir maintainers <maintainers@roruvir.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "falling-block puzzle on a wobbly, hand-drawn lattice")
set(CPACK_PACKAGE_DESCRIPTION "Pieces of four cells fall into a board of 10 by 20; full rows are cleared.
Every cell is drawn on a lattice whose corners are nudged at random when the
game starts, so the board looks drawn by hand.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps, where present, names every runtime library the build links
# (the Allegro 4 runtime liballegro4.4, the C and C++ runtimes, X11) at the
# versions it needs; without it they are named here.
find_program(RORUVIR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(RORUVIR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "liballegro4.4 (>= 2:4.4.3), libc6, libstdc++6, libgcc-s1, libx11-6")
endif()
include(CPack)
