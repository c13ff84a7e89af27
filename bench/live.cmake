# Live view: first media byte and the cost per viewer over HTTP and the
# WebSocket view, beside ffmpeg's RTSP-to-fMP4 copy; needs KORVANTA_BENCH_DSN
# (a throw-away cluster), ffmpeg and the test camera.
add_executable(live_bench ${CMAKE_CURRENT_LIST_DIR}/live_bench.cpp)
target_include_directories(live_bench PRIVATE ${PROJECT_SOURCE_DIR}/cmd/korvanta-server)
target_link_libraries(live_bench PRIVATE korvanta::store korvanta_testsupport)
target_compile_definitions(live_bench PRIVATE KORVANTA_SERVER_BIN="$<TARGET_FILE:korvanta-server>")
add_dependencies(live_bench korvanta-server)
