# Requests per second of auth/me and /healthz from a korvanta-server child on
# two cores beside nginx on the same two; needs KORVANTA_BENCH_DSN (a
# throw-away cluster), wrk and nginx.
add_executable(api_bench ${CMAKE_CURRENT_LIST_DIR}/api_bench.cpp)
target_include_directories(api_bench PRIVATE ${PROJECT_SOURCE_DIR}/cmd/korvanta-server)
target_link_libraries(api_bench PRIVATE korvanta::store korvanta::auth korvanta_testsupport)
target_compile_definitions(api_bench PRIVATE KORVANTA_SERVER_BIN="$<TARGET_FILE:korvanta-server>")
add_dependencies(api_bench korvanta-server)
