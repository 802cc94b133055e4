# The Linux launcher's archive, made by `cpack` in the build folder: wren-sagas-VERSION-Linux-ARCH.tar.gz
# with one top folder holding bin/ and share/ as app/linux/install.cmake installs them, ready to be
# unpacked into a prefix such as ~/.local or /usr/local. Only the install component `launcher` goes
# in, whatever else a build with tests and benchmarks defines.
# Included from the top-level CMakeLists.txt just before include(CPack).

if(DEFINED WREN_VERSION AND NOT WREN_VERSION STREQUAL "")
  set(CPACK_PACKAGE_VERSION "${WREN_VERSION}")
else()
  set(CPACK_PACKAGE_VERSION "1.0.0")
endif()
# The parts too, or CPack fills them in from the project's (the engine's) version.
if(CPACK_PACKAGE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  set(CPACK_PACKAGE_VERSION_MAJOR "${CMAKE_MATCH_1}")
  set(CPACK_PACKAGE_VERSION_MINOR "${CMAKE_MATCH_2}")
  set(CPACK_PACKAGE_VERSION_PATCH "${CMAKE_MATCH_3}")
endif()
set(CPACK_PACKAGE_NAME "wren-sagas")
set(CPACK_PACKAGE_VENDOR "Wren Sagas")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The Wren Sagas launcher: installs, updates and starts the game")
set(CPACK_GENERATOR "TGZ")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_CHECKSUM "SHA256")
# One archive for the one component; naming the component in the project list is what keeps the
# other components (and files installed without one) out.
set(CPACK_COMPONENTS_ALL launcher)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};wren-sagas;launcher;/")
