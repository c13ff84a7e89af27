# Keyframe previews and still images of a recorded hour beside ffmpeg's
# keyframe extraction of the same files (run by hand; needs ffmpeg).
add_executable(preview_bench ${CMAKE_CURRENT_LIST_DIR}/preview_bench.cpp)
target_link_libraries(preview_bench PRIVATE korvanta::playback korvanta::recorder korvanta_testsupport GTest::gtest)
