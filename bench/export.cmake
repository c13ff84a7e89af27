# An hour's export beside ffmpeg's concat copy of the same files (run by hand).
add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE korvanta::exports korvanta::recorder korvanta_testsupport GTest::gtest)
