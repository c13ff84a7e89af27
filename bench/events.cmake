# EmitAsync latency while the journal does not answer or refuses at once.
add_executable(events_bench ${CMAKE_CURRENT_SOURCE_DIR}/events_bench.cpp)
target_link_libraries(events_bench PRIVATE korvanta::events benchmark::benchmark)
