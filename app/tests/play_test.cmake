# The game launch tests: `play_test` starts `play_test_game` (a program that reports how it was
# started) from a real installed record in a temporary game folder.
include(GoogleTest)
add_executable(play_test_game ${CMAKE_CURRENT_LIST_DIR}/play_test_game.cpp)
target_compile_options(play_test_game PRIVATE ${WRENPATCH_WARNINGS})

add_executable(play_test ${CMAKE_CURRENT_LIST_DIR}/play_test.cpp)
target_compile_options(play_test PRIVATE ${WRENPATCH_WARNINGS})
target_link_libraries(play_test PRIVATE launcher_play wrenpatch_testsupport GTest::gtest_main)
target_compile_definitions(play_test PRIVATE PLAY_TEST_GAME="$<TARGET_FILE:play_test_game>")
add_dependencies(play_test play_test_game)
gtest_discover_tests(play_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "launcher")

# The launcher end to end in its real window under Xvfb: install from a loopback server, Play,
# offline start. Screenshots are kept in artefacts/play_e2e of the build folder.
find_program(XVFB_RUN xvfb-run)
find_program(NODE node)
if(XVFB_RUN AND NODE)
  add_test(NAME play_window_e2e
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x800x24" ${NODE} ${CMAKE_CURRENT_LIST_DIR}/play_e2e.mjs
            --launcher $<TARGET_FILE:wren_sagas_test> --cli $<TARGET_FILE:wrenpatch_cli>
            --out ${CMAKE_BINARY_DIR}/artefacts/play_e2e)
  # GTK and WebKit keep caches for the life of the process; the leak checker would report them.
  set_tests_properties(play_window_e2e PROPERTIES LABELS "launcher;window" TIMEOUT 300
    RESOURCE_LOCK xvfb
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
else()
  message(WARNING "xvfb-run or node missing (run scripts/setup-deps): the launcher's window test is not registered")
endif()
