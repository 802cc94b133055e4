# Makes the launcher's Windows installer: stages the payload (the launcher as wren-sagas.exe, the
# WebView2 loader, the DLLs the launcher imports from the given folders, the licences), lists it
# for the installer script, and runs makensis. Used by the build (app/windows/CMakeLists.txt) and
# by the tests, which package their own stand-ins the same way.
#
#   cmake -DMAKENSIS=... -DOBJDUMP=... -DLAUNCHER=EXE -DLOADER=DLL -DVERSION=V -DPUBLISHER=NAME -DICON=ICO
#         -DOUTFILE=SETUP_EXE [-DDLL_DIRS=DIR;...] [-DLICENSES=FILE;...] [-DBOOTSTRAPPER=EXE]
#         [-DFILE_WAIT_SECONDS=N] [-DSTRIP=x86_64-w64-mingw32-strip] -P make_installer.cmake
cmake_minimum_required(VERSION 3.25)

foreach(required MAKENSIS LAUNCHER LOADER VERSION PUBLISHER ICON OUTFILE)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "make_installer: ${required} is not set")
  endif()
endforeach()
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "make_installer: VERSION must be a semantic version: ${VERSION}")
endif()
set(version_fixed "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")

set(stage "${OUTFILE}.payload")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/licenses")
file(COPY_FILE "${LAUNCHER}" "${stage}/wren-sagas.exe")
# Players get no debugging information (the build folder keeps it).
if(STRIP)
  execute_process(COMMAND "${STRIP}" --strip-debug "${stage}/wren-sagas.exe" COMMAND_ERROR_IS_FATAL ANY)
endif()
file(COPY_FILE "${LOADER}" "${stage}/WebView2Loader.dll")
foreach(licence IN LISTS LICENSES)
  get_filename_component(name "${licence}" NAME)
  file(COPY_FILE "${licence}" "${stage}/licenses/${name}")
endforeach()

# The DLLs the launcher imports that come from our own library folders (the system's own DLLs are
# not found there and are left out).
if(DLL_DIRS)
  if(NOT OBJDUMP)
    message(FATAL_ERROR "make_installer: OBJDUMP is needed to find the launcher's DLLs")
  endif()
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM "windows+pe")
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL "objdump")
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${OBJDUMP}")
  file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES "${LAUNCHER}"
    RESOLVED_DEPENDENCIES_VAR dlls
    UNRESOLVED_DEPENDENCIES_VAR system_dlls
    DIRECTORIES ${DLL_DIRS}
    PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-" "^webview2loader\\.dll$")
  foreach(dll IN LISTS dlls)
    get_filename_component(name "${dll}" NAME)
    file(COPY_FILE "${dll}" "${stage}/${name}")
  endforeach()
endif()

# The payload as two macros: what to install (each file also named in install.files, through the
# script's TrackFile, so that the uninstaller of a later version removes it too), and the folders
# the uninstaller removes once they are empty.
file(GLOB_RECURSE staged RELATIVE "${stage}" "${stage}/*")
list(SORT staged)
set(install_lines "!macro PAYLOAD_INSTALL\n")
set(uninstall_lines "!macro PAYLOAD_UNINSTALL\n")
set(dirs "")
foreach(rel IN LISTS staged)
  get_filename_component(dir "${rel}" DIRECTORY)
  string(REPLACE "/" "\\" wdir "${dir}")
  string(REPLACE "/" "\\" wrel "${rel}")
  if(dir)
    string(APPEND install_lines "  SetOutPath \"$INSTDIR\\${wdir}\"\n")
    list(APPEND dirs "${wdir}")
  else()
    string(APPEND install_lines "  SetOutPath \"$INSTDIR\"\n")
  endif()
  string(APPEND install_lines "  File \"${stage}/${rel}\"\n  !insertmacro TrackFile \"${wrel}\"\n")
endforeach()
list(REMOVE_DUPLICATES dirs)
list(SORT dirs ORDER DESCENDING)  # deeper folders first
foreach(wdir IN LISTS dirs)
  string(APPEND uninstall_lines "  RMDir \"$INSTDIR\\${wdir}\"\n")
endforeach()
string(APPEND install_lines "!macroend\n")
string(APPEND uninstall_lines "!macroend\n")
set(files_nsh "${OUTFILE}.files.nsh")
file(WRITE "${files_nsh}" "${install_lines}${uninstall_lines}")

set(defines -DVERSION=${VERSION} -DVERSION_FIXED=${version_fixed} -DPUBLISHER=${PUBLISHER} -DOUTFILE=${OUTFILE}
            -DICON=${ICON} -DFILES_NSH=${files_nsh})
if(BOOTSTRAPPER)
  list(APPEND defines -DBOOTSTRAPPER=${BOOTSTRAPPER})
endif()
if(FILE_WAIT_SECONDS)
  list(APPEND defines -DFILE_WAIT_SECONDS=${FILE_WAIT_SECONDS})
endif()
execute_process(
  COMMAND "${MAKENSIS}" -V2 -INPUTCHARSET UTF8 ${defines} "${CMAKE_CURRENT_LIST_DIR}/wren-sagas.nsi"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "make_installer: makensis failed (${result})")
endif()
file(REMOVE_RECURSE "${stage}")
file(REMOVE "${files_nsh}")
