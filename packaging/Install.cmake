# What `cmake --install` puts where: the game and its title-picture tool
# png2title where Debian puts games, their manual pages, the menu entry, its
# icon and the software-centre metadata. The Debian package installs with
# these same rules; compressing, stripping and the package's documents are
# left to debhelper.
include(GNUInstallDirs)

set(RORUVIR_GAMES_DIR games CACHE STRING "Where the game goes, under the install prefix")
# The software-centre identity: a reverse domain name, under the reserved
# .invalid top level until the game has a domain of its own (as for the
# package's contact address).
set(RORUVIR_APPSTREAM_ID invalid.roruvir.roruvir)
set(RORUVIR_SCREENSHOT_URL "https://roruvir.invalid/screenshot.png"
    CACHE STRING "Where software centres fetch the game's screenshot (docs/screenshot.png)")

# The package's description is the one wording of what the game is: the
# metadata takes its summary and paragraphs from debian/control, so the
# software centre and apt always say the same.
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/control control)
set(in_description OFF)
set(RORUVIR_DESCRIPTION_XML)
set(paragraph)
foreach(line IN LISTS control)
  if(line MATCHES "^Description: (.*)$")
    string(SUBSTRING "${CMAKE_MATCH_1}" 0 1 first)
    string(TOUPPER "${first}" first)
    string(SUBSTRING "${CMAKE_MATCH_1}" 1 -1 rest)
    set(RORUVIR_SUMMARY_SENTENCE "${first}${rest}")
    set(in_description ON)
  elseif(in_description AND line MATCHES "^ (.*)$")
    if(CMAKE_MATCH_1 STREQUAL ".")
      string(APPEND RORUVIR_DESCRIPTION_XML "    <p>${paragraph}</p>\n")
      set(paragraph)
    elseif(paragraph)
      string(APPEND paragraph "\n${CMAKE_MATCH_1}")
    else()
      set(paragraph "${CMAKE_MATCH_1}")
    endif()
  else()
    set(in_description OFF)
  endif()
endforeach()
if(NOT paragraph)
  message(FATAL_ERROR "debian/control holds no package description for the metainfo")
endif()
string(APPEND RORUVIR_DESCRIPTION_XML "    <p>${paragraph}</p>")
configure_file(${CMAKE_CURRENT_LIST_DIR}/roruvir.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${RORUVIR_APPSTREAM_ID}.metainfo.xml @ONLY)

install(TARGETS roruvir RUNTIME DESTINATION ${RORUVIR_GAMES_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir.6 DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(TARGETS png2title RUNTIME DESTINATION ${RORUVIR_GAMES_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/png2title.6 DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${RORUVIR_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/roruvir-48.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME roruvir.png)
