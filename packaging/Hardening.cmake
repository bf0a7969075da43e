# Release builds, the package's among them, are compiled and linked the way
# Debian builds its own packages: dpkg-buildflags with every hardening
# feature on (stack protector, _FORTIFY_SOURCE, format checks, RELRO with
# immediate binding, PIE), plus the stack clash protection that newer
# dpkg-buildflags add as well. Not their control-flow protection: Debian 12's
# C library start files carry no marking for it, so no program linked here
# can have it switched on. Other build types, the tests' among them, keep
# their own flags.
#
# No build folder lands in a binary, so that two builds of one commit in two
# folders give the same files: dpkg-buildflags maps the source folder to
# ".", and the build folder is mapped after it, which wins when the build
# folder lies inside the source folder.
include(CheckCXXCompilerFlag)

find_program(RORUVIR_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT RORUVIR_DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags was not found, so this Release build lacks Debian's hardening "
                  "flags. Install it with scripts/install-deps.sh test (or: apt install dpkg-dev) "
                  "and configure again.")
  return()
endif()

set(roruvir_hardening_flags)
foreach(kind CPPFLAGS CXXFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${RORUVIR_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND roruvir_hardening_flags " ${flags}")
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
          ${RORUVIR_DPKG_BUILDFLAGS} --get LDFLAGS
  OUTPUT_VARIABLE roruvir_hardening_ldflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

check_cxx_compiler_flag(-fstack-clash-protection RORUVIR_HAS_STACK_CLASH_PROTECTION)
if(RORUVIR_HAS_STACK_CLASH_PROTECTION AND NOT roruvir_hardening_flags MATCHES "-fstack-clash-protection")
  string(APPEND roruvir_hardening_flags " -fstack-clash-protection")
endif()
string(APPEND roruvir_hardening_flags " -ffile-prefix-map=${CMAKE_BINARY_DIR}=build")

# Ahead of the build type's own flags, as Debian's CMake builds pass them.
string(PREPEND CMAKE_CXX_FLAGS "${roruvir_hardening_flags} ")
string(PREPEND CMAKE_EXE_LINKER_FLAGS "${roruvir_hardening_ldflags} ")
message(STATUS "Hardened as Debian builds its packages:${roruvir_hardening_flags}; linked with ${roruvir_hardening_ldflags}")
