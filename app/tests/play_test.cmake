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
