# The stream protocol: archive players at 16x beside ffmpeg's copy of the
# same files, and memory over 1,000 dropped connections; needs
# KORVANTA_BENCH_DSN (a throw-away cluster), ffmpeg and the test camera.
add_executable(vsp_bench ${CMAKE_CURRENT_LIST_DIR}/vsp_bench.cpp)
target_include_directories(vsp_bench PRIVATE ${PROJECT_SOURCE_DIR}/cmd/korvanta-server)
target_link_libraries(vsp_bench PRIVATE korvanta::store korvanta::recorder korvanta_testsupport)
target_compile_definitions(vsp_bench PRIVATE KORVANTA_SERVER_BIN="$<TARGET_FILE:korvanta-server>")
add_dependencies(vsp_bench korvanta-server)
