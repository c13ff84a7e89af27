# Reconciliation passes over a large pool beside find on the same tree;
# needs KORVANTA_BENCH_DSN naming an empty database (run by hand).
add_executable(reconcile_bench ${CMAKE_CURRENT_LIST_DIR}/reconcile_bench.cpp)
target_link_libraries(reconcile_bench PRIVATE korvanta::reconcile korvanta_testsupport)
