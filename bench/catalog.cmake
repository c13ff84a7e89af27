# The segment catalogue at 1,000,000 rows and PublishSegment from 100
# cameras; needs KORVANTA_BENCH_DSN.
add_executable(segments_bench ${CMAKE_CURRENT_LIST_DIR}/segments_bench.cpp)
target_link_libraries(segments_bench PRIVATE korvanta::store benchmark::benchmark)
