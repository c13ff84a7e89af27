# Requests per second of the API over loopback; needs KORVANTA_BENCH_DSN
# naming an empty database (it is migrated and gets one user).
add_executable(api_bench ${CMAKE_CURRENT_LIST_DIR}/api_bench.cpp)
target_link_libraries(api_bench PRIVATE korvanta::api)
