# The WebView2 SDK for the Windows build: the header and the x64 loader DLL of the NuGet package
# that scripts/windows-deps restores and links from the library prefix as `webview2/`.
#
# Defines the interface target `webview2_sdk` (the header, as a system include so that its MSVC
# pragmas do not warn) and WEBVIEW2_LOADER_DLL (the loader that ships beside the launcher).
set(WEBVIEW2_SDK_DIR "${WRENPATCH_MINGW_PREFIX}/webview2" CACHE PATH
    "The WebView2 package's build/native folder (scripts/windows-deps links it from the prefix)")
if(NOT EXISTS "${WEBVIEW2_SDK_DIR}/include/WebView2.h")
  message(FATAL_ERROR "The WebView2 SDK is missing at ${WEBVIEW2_SDK_DIR}: run scripts/windows-deps")
endif()
set(WEBVIEW2_LOADER_DLL "${WEBVIEW2_SDK_DIR}/x64/WebView2Loader.dll")

# WebView2.h includes <EventToken.h>; mingw-w64 ships it as eventtoken.h, and file names are
# case-sensitive here.
set(_webview2_fwd "${CMAKE_BINARY_DIR}/webview2-include")
file(MAKE_DIRECTORY "${_webview2_fwd}")
file(WRITE "${_webview2_fwd}/EventToken.h.tmp" "#pragma once\n#include <eventtoken.h>\n")
file(COPY_FILE "${_webview2_fwd}/EventToken.h.tmp" "${_webview2_fwd}/EventToken.h" ONLY_IF_DIFFERENT)

add_library(webview2_sdk INTERFACE)
target_include_directories(webview2_sdk SYSTEM INTERFACE "${WEBVIEW2_SDK_DIR}/include" "${_webview2_fwd}")
target_link_libraries(webview2_sdk INTERFACE ole32 oleaut32 uuid shlwapi)
