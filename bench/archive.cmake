# Archive listing beside pgbench and segment downloads beside nginx; needs
# KORVANTA_BENCH_DSN naming a database (it is migrated and gets rows of a
# camera of its own), pgbench and nginx.
add_executable(archive_bench ${CMAKE_CURRENT_LIST_DIR}/archive_bench.cpp)
target_link_libraries(archive_bench PRIVATE korvanta::api)
