# Installing and packaging: the game and its title-picture tool png2title
# where Debian puts games, their manual pages, the menu entry, icon and software
# centre metadata, and a .deb built by `cpack -G DEB` that Debian's own
# checkers (lintian, desktop-file-validate, appstreamcli) accept.
include(GNUInstallDirs)

set(RORUVIR_GAMES_DIR games CACHE STRING "Where the game goes, under the install prefix")
# The software-centre identity: a reverse domain name, under the reserved
# .invalid top level until the game has a domain of its own (as for the
# contact address below).
set(RORUVIR_APPSTREAM_ID invalid.roruvir.roruvir)
set(RORUVIR_SCREENSHOT_URL "https://roruvir.invalid/screenshot.png"
    CACHE STRING "Where software centres fetch the game's screenshot (docs/screenshot.png)")

# One wording of what the game is, for the package, its metadata and the
# README's first lines alike.
set(RORUVIR_SUMMARY "falling-block puzzle on a wobbly, hand-drawn lattice")
set(RORUVIR_SUMMARY_SENTENCE "Falling-block puzzle on a wobbly, hand-drawn lattice")
# Each paragraph is wrapped as the package's description shows it (no line
# over 80 columns) and must hold no semicolon, which would split the list.
set(RORUVIR_DESCRIPTION_PARAGRAPHS
"Roruvir is a single-player falling-block puzzle game. Pieces of four cells
fall into a board of 10 columns by 20 rows. The player moves and rotates them
to complete rows, and every complete row is removed. Every ten rows the pieces
fall faster, and a piece that comes to rest in the top four rows ends the
round."
"The board is drawn on a lattice whose corners are nudged at random when the
game starts, so it looks drawn by hand. The game is played with the keyboard
alone."
"The package also holds png2title, which turns a PNG picture into the game's
title picture.")

# The packaged text files: manual pages and the changelog compressed, as
# Debian keeps them.
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_out})
set(packaging_compressed)
foreach(doc roruvir.6 png2title.6 changelog)
  add_custom_command(OUTPUT ${packaging_out}/${doc}.gz
    COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/${doc} > ${packaging_out}/${doc}.gz
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${doc} VERBATIM)
  list(APPEND packaging_compressed ${packaging_out}/${doc}.gz)
endforeach()
add_custom_target(packaging_docs ALL DEPENDS ${packaging_compressed})

set(RORUVIR_DESCRIPTION_XML)
foreach(paragraph ${RORUVIR_DESCRIPTION_PARAGRAPHS})
  string(APPEND RORUVIR_DESCRIPTION_XML "    <p>${paragraph}</p>\n")
endforeach()
string(STRIP "${RORUVIR_DESCRIPTION_XML}" RORUVIR_DESCRIPTION_XML)
set(RORUVIR_DESCRIPTION_XML "    ${RORUVIR_DESCRIPTION_XML}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/roruvir.metainfo.xml.in
               ${packaging_out}/${RORUVIR_APPSTREAM_ID}.metainfo.xml @ONLY)

# A stripped program (the package's, or cmake --install --strip) also loses
# the compilers' version notes in .comment, as Debian strips its own.
function(roruvir_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${RORUVIR_GAMES_DIR})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${RORUVIR_GAMES_DIR}/$<TARGET_FILE_NAME:${target}>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
endfunction()
roruvir_install_program(roruvir)
if(TARGET png2title)
  roruvir_install_program(png2title)
  install(FILES ${packaging_out}/png2title.6.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
endif()
install(FILES ${packaging_out}/roruvir.6.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging_out}/${RORUVIR_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir-48.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME roruvir.png)

set(CPACK_PACKAGE_NAME roruvir)
set(CPACK_PACKAGE_VENDOR "The Roruvir developers")
set(CPACK_PACKAGE_CONTACT "The Roruvir developers <developers@roruvir.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${RORUVIR_SUMMARY}")
list(JOIN RORUVIR_DESCRIPTION_PARAGRAPHS "\n\n" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps, where present, names every runtime library the build links
# (the Allegro 4 runtime liballegro4.4, libpng for png2title, the C and C++
# runtimes, X11) at the versions it needs; without it they are named here.
find_program(RORUVIR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(RORUVIR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "liballegro4.4 (>= 2:4.4.3), libc6, libstdc++6, libgcc-s1, libx11-6, libpng16-16")
endif()
# The package's file times are the last commit's (SOURCE_DATE_EPOCH, read
# when cpack runs), so that two builds of one commit give the same .deb.
# One given in the environment wins; outside a git checkout it is the date
# of the changelog's last entry.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceDate.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackSourceDate.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)
include(CPack)
