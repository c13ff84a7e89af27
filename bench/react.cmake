# Events through the reaction engine with 100 rules that never match, beside
# the bus's store stage alone; needs KORVANTA_BENCH_DSN.
add_executable(react_bench ${CMAKE_CURRENT_SOURCE_DIR}/react_bench.cpp)
target_link_libraries(react_bench PRIVATE korvanta::react korvanta::events benchmark::benchmark)
