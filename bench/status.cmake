# The status document and the metrics text over 100 channels and 1,000,000
# catalogue rows, beside auth/me; needs KORVANTA_BENCH_DSN (a throw-away
# cluster) and the test camera.
add_executable(status_bench ${CMAKE_CURRENT_LIST_DIR}/status_bench.cpp)
target_include_directories(status_bench PRIVATE ${PROJECT_SOURCE_DIR}/cmd/korvanta-server)
target_link_libraries(status_bench PRIVATE korvanta::store korvanta_testsupport)
target_compile_definitions(status_bench PRIVATE KORVANTA_SERVER_BIN="$<TARGET_FILE:korvanta-server>")
add_dependencies(status_bench korvanta-server)
