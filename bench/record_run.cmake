# The 16-stream recording run of the server beside ffmpeg's stream copy into
# segments; needs KORVANTA_BENCH_DSN (a throw-away cluster), ffmpeg and the
# test camera.
add_executable(record_run_bench ${CMAKE_CURRENT_LIST_DIR}/record_run_bench.cpp)
target_include_directories(record_run_bench PRIVATE ${PROJECT_SOURCE_DIR}/cmd/korvanta-server)
target_link_libraries(record_run_bench PRIVATE korvanta::store korvanta_testsupport)
target_compile_definitions(record_run_bench PRIVATE KORVANTA_SERVER_BIN="$<TARGET_FILE:korvanta-server>")
add_dependencies(record_run_bench korvanta-server)
