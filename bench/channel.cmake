# Recording N streams of the test camera through the channel and segmenter
# beside ffmpeg's stream copy into segments (run by hand).
add_executable(channel_bench ${CMAKE_CURRENT_LIST_DIR}/channel_bench.cpp)
target_link_libraries(channel_bench PRIVATE korvanta::camera korvanta_testsupport)
