# Archive page: seek to the first decoded frame in Chromium beside curl (run by hand).
if(KORVANTA_WEB)
  add_executable(archive_seek_bench ${CMAKE_CURRENT_LIST_DIR}/archive_seek_bench.cpp)
  target_include_directories(archive_seek_bench PRIVATE ${PROJECT_SOURCE_DIR}/cmd/korvanta-server)
  target_link_libraries(archive_seek_bench PRIVATE korvanta::store korvanta_testsupport GTest::gtest)
  target_compile_definitions(archive_seek_bench PRIVATE
    KORVANTA_SERVER_BIN="$<TARGET_FILE:korvanta-server>"
    KORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVANTA_NODE_BIN="${KORVANTA_NODE}")
  add_dependencies(archive_seek_bench korvanta-server)
endif()
