# Alarm pullers: 1 against 100 with held pulls (threads, resident memory).
add_executable(alarms_bench ${CMAKE_CURRENT_SOURCE_DIR}/alarms_bench.cpp)
target_link_libraries(alarms_bench PRIVATE korvanta::alarms korvanta_testsupport)
