# TLS handshakes per second and a large download over the single port,
# beside nginx (Debian's nginx-light) with the same certificate.
add_executable(tls_bench ${CMAKE_CURRENT_LIST_DIR}/tls_bench.cpp)
target_link_libraries(tls_bench PRIVATE korvanta::api korvanta::tlsman)
target_include_directories(tls_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
