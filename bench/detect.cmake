# Motion analysis per picture: detector and scene figures.
add_executable(detect_bench ${CMAKE_CURRENT_LIST_DIR}/detect_bench.cpp)
target_link_libraries(detect_bench PRIVATE korvanta::detect benchmark::benchmark)
