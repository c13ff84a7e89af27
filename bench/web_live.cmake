# The live page in Chromium: page load to the first decoded frame with 1 and
# 4 cells of the test camera, and the gzip size of script and stylesheet.
# Needs a test cluster: scripts/testdb start DIR; KORVANTA_TESTDB=DIR.
if(KORVANTA_WEB)
  add_executable(web_live_bench ${CMAKE_CURRENT_LIST_DIR}/web_live_bench.cpp)
  target_link_libraries(web_live_bench PRIVATE korvanta::store korvanta_testsupport)
  target_include_directories(web_live_bench PRIVATE ${PROJECT_SOURCE_DIR}/cmd/korvanta-server)
  target_compile_definitions(web_live_bench PRIVATE
    KORVANTA_SERVER_BIN="$<TARGET_FILE:korvanta-server>"
    KORVANTA_NODE_BIN="${KORVANTA_NODE}"
    KORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(web_live_bench korvanta-server)
endif()
