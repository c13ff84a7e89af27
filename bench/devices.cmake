# The address scan over silent addresses beside a bare loop of 256 dials in
# flight; makes a network namespace (root).
add_executable(devices_bench ${CMAKE_CURRENT_LIST_DIR}/devices_bench.cpp)
target_link_libraries(devices_bench PRIVATE korvanta::discovery korvanta_testsupport)
