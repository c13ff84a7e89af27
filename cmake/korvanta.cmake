# Helpers that keep every package, program and test alike.
#
#   korvanta_package(<name> SOURCES ... [DEPS ...])   static library korvanta_<name>
#   korvanta_program(<name> SOURCES ... [DEPS ...])   executable in build/bin
#   korvanta_test(<name> LABEL <label> SOURCES ... [DEPS ...])
#       GoogleTest executable; each case becomes a CTest test with the label.
#       Label "db" cases get the throw-away PostgreSQL cluster fixture.

set(KORVANTA_SRC_DIR ${PROJECT_SOURCE_DIR}/src)
set(KORVANTA_TESTDB_DIR ${PROJECT_BINARY_DIR}/testdb)

function(korvanta_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(korvanta_${name} STATIC ${P_SOURCES})
  add_library(korvanta::${name} ALIAS korvanta_${name})
  target_include_directories(korvanta_${name} PUBLIC ${KORVANTA_SRC_DIR})
  target_link_libraries(korvanta_${name} PUBLIC ${P_DEPS})
endfunction()

function(korvanta_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
endfunction()

function(korvanta_test name)
  cmake_parse_arguments(P "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT P_LABEL)
    set(P_LABEL unit)
  endif()
  add_executable(${name} ${P_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${P_DEPS} korvanta_testsupport GTest::gmock GTest::gtest)
  target_compile_definitions(${name} PRIVATE KORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # gtest_discover_tests splits list values, so ENVIRONMENT holds one entry.
  set(props LABELS ${P_LABEL} ENVIRONMENT "KORVANTA_TESTDB=${KORVANTA_TESTDB_DIR}")
  if(P_LABEL STREQUAL "db")
    list(APPEND props FIXTURES_REQUIRED pgcluster)
  elseif(P_LABEL STREQUAL "e2e")
    # The whole server against the database and the test camera.
    list(APPEND props FIXTURES_REQUIRED pgcluster PROCESSORS 2)
  elseif(P_LABEL STREQUAL "media")
    # Real-time streams: counted as two slots so a loaded run keeps them on time.
    list(APPEND props PROCESSORS 2)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES ${props})
endfunction()

# A package folder that may not exist yet in a working tree.
macro(korvanta_subdirectory dir)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()
