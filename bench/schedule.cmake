# The grid lookup per frame: the calendar conversion against the cursor.
add_executable(schedule_bench ${CMAKE_CURRENT_SOURCE_DIR}/schedule_bench.cpp)
target_link_libraries(schedule_bench PRIVATE korvanta::schedule benchmark::benchmark)
