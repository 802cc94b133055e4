# Game launch: the `play` command (play.cpp), the game folder's place (game_dir.cpp, which the
# other commands use too), the player's settings that it reads (settings.cpp) and process creation in the platform layer.
# Include this file from app/CMakeLists.txt after the shell core is defined and link
# `launcher_play` into the backend; the launcher's tests add `play_test` with it.
if(WIN32)
  set(_play_process ${CMAKE_CURRENT_LIST_DIR}/platform/process_win32.cpp)
else()
  set(_play_process ${CMAKE_CURRENT_LIST_DIR}/platform/process_posix.cpp)
endif()
add_library(launcher_play STATIC ${CMAKE_CURRENT_LIST_DIR}/play.cpp
  ${CMAKE_CURRENT_LIST_DIR}/game_dir.cpp ${CMAKE_CURRENT_LIST_DIR}/settings.cpp ${_play_process})
target_include_directories(launcher_play PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(launcher_play PRIVATE ${WRENPATCH_WARNINGS})
target_link_libraries(launcher_play PUBLIC wren_shell_core wrenpatch PRIVATE launcher_updater)

if(WRENPATCH_TESTS AND NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/../tests/play_test.cmake)
endif()
