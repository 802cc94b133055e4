# A stand-in WebView2Loader.dll for running the Windows window shell under wine, which has no
# WebView2 runtime: it implements the WebView2 objects the shell uses and relays them over TCP to
# harness.mjs, which plays them in Chromium. A process finds the harness through the environment
# variable WREN_WEBVIEW_STANDIN ("127.0.0.1:PORT"); without it the DLL behaves as the real loader
# does with no runtime installed.
#
# Included from app/windows/CMakeLists.txt, where the toolchain, WRENPATCH_WARNINGS and the
# `webview2_sdk` target are defined. The DLL is written to <binary dir>/standin/, so that a test
# puts that folder first on the DLL search path (or copies the DLL beside the program).
set(_webview2_standin_dir "${CMAKE_CURRENT_LIST_DIR}")

add_library(webview2_standin SHARED
  ${_webview2_standin_dir}/standin/json.cpp
  ${_webview2_standin_dir}/standin/loader.cpp
  ${_webview2_standin_dir}/standin/objects.cpp
  ${_webview2_standin_dir}/standin/session.cpp
  ${_webview2_standin_dir}/standin/WebView2Loader.def)
set_target_properties(webview2_standin PROPERTIES
  OUTPUT_NAME WebView2Loader
  PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/standin")
# Without RTTI: GCC 12's mingw libstdc++ defines std::type_info::operator== out of line, and in
# C++23 the inline copy that shared_ptr's type checks emit clashes with it in a -static link.
target_compile_options(webview2_standin PRIVATE ${WRENPATCH_WARNINGS} -fno-rtti)
target_link_libraries(webview2_standin PRIVATE webview2_sdk ws2_32)

if(WRENPATCH_TESTS)
  # A small shell of its own that uses the stand-in as the launcher does, and the Node test that
  # runs it under wine against the harness (it starts its own Xvfb when DISPLAY is unset).
  add_executable(webview2_standin_client ${_webview2_standin_dir}/standin_client.cpp)
  set_target_properties(webview2_standin_client PROPERTIES
    OUTPUT_NAME standin_client
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/standin")
  target_compile_options(webview2_standin_client PRIVATE ${WRENPATCH_WARNINGS})
  target_link_libraries(webview2_standin_client PRIVATE webview2_standin webview2_sdk)

  find_program(NODE_EXECUTABLE node)
  if(NODE_EXECUTABLE)
    add_test(NAME webview2_standin
             COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec
                     ${_webview2_standin_dir}/standin.test.mjs)
    set_tests_properties(webview2_standin PROPERTIES
      ENVIRONMENT "STANDIN_DIR=${CMAKE_CURRENT_BINARY_DIR}/standin;STANDIN_WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/standin-wineprefix"
      LABELS "launcher" TIMEOUT 300)
  endif()
endif()
