# Helpers that keep every package, program and test alike.
#
#   korvanta_package(<name> SOURCES ... [DEPS ...])   static library korvanta_<name>
#   korvanta_program(<name> SOURCES ... [DEPS ...])   executable in build/bin
#   korvanta_test(<name> LABEL <label> SOURCES ... [DEPS ...])
#       GoogleTest executable; each suite becomes a CTest test with the label.
#       Label "db" cases get the throw-away PostgreSQL cluster fixture.

set(KORVANTA_SRC_DIR ${PROJECT_SOURCE_DIR}/src)
set(KORVANTA_TESTDB_DIR ${PROJECT_BINARY_DIR}/testdb)
set(KORVANTA_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Test code is compiled with -O1 in optimised builds: it halves the compile
# time of the heaviest test files, and the code under test keeps its flags.
set(KORVANTA_TEST_OPT $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)

# Unity builds: a target's sources compiled eight to a file, so that the
# Asio, Beast, JSON and GoogleTest headers and their templates are parsed
# and instantiated once per eight files instead of once per file; a cold
# build takes about half the CPU. -DKORVANTA_UNITY=OFF for quicker rebuilds
# of one file while editing.
option(KORVANTA_UNITY "Compile the sources of each target in batches" ON)
# Files kept out of the batches (paths from the source root): a test file
# whose file-local helpers have the same names as another's of its target,
# the longest file, which builds beside the batches instead of within one,
# and the tests' main, which a bench linking the test helpers must not get.
set(KORVANTA_UNITY_SKIP
  src/api/http_server.cpp tests/support/test_main.cpp
  src/api/single_port_test.cpp src/api/users_test.cpp
  src/camera/channel_test.cpp src/camera/track_test.cpp
  src/config/chain_test.cpp
  src/detect/index_test.cpp src/detect/pipeline_test.cpp
  src/playback/init_test.cpp
  src/store/partitions_test.cpp src/store/pool_stress_test.cpp src/store/pool_test.cpp)

# Kind "lib" or "test": the flags of a target and its unity batches.
function(korvanta_kind target kind)
  if(kind STREQUAL "test")
    target_compile_options(${target} PRIVATE ${KORVANTA_TEST_OPT})
  endif()
  if(KORVANTA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # Batched .cpp files are no longer the main file, so g++ would warn about
    # every file-local type a coroutine frame or template holds.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    get_target_property(sources ${target} SOURCES)
    foreach(src IN LISTS sources)
      get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
      # Generated sources (embedded files) change apart from the code.
      if(rel IN_LIST KORVANTA_UNITY_SKIP OR abs MATCHES "^${PROJECT_BINARY_DIR}/")
        set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

function(korvanta_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(korvanta_${name} STATIC ${P_SOURCES})
  add_library(korvanta::${name} ALIAS korvanta_${name})
  target_include_directories(korvanta_${name} PUBLIC ${KORVANTA_SRC_DIR})
  target_link_libraries(korvanta_${name} PUBLIC ${P_DEPS})
  korvanta_kind(korvanta_${name} lib)
endfunction()

function(korvanta_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  korvanta_kind(${name} lib)
endfunction()

function(korvanta_test name)
  cmake_parse_arguments(P "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT P_LABEL)
    set(P_LABEL unit)
  endif()
  add_executable(${name} ${P_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${P_DEPS} korvanta_testsupport GTest::gmock GTest::gtest)
  target_compile_definitions(${name} PRIVATE KORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVANTA_TEST_MEDIA_DIR="${PROJECT_BINARY_DIR}/testmedia")
  korvanta_kind(${name} test)
  set(props LABELS ${P_LABEL} ENVIRONMENT "KORVANTA_TESTDB=${KORVANTA_TESTDB_DIR}")
  # Slots: CTest runs more jobs than cores (most suites wait on peers and
  # clocks); real-time and browser suites count double so that a loaded run
  # keeps them on time.
  set(cost 1)
  if(P_LABEL STREQUAL "db")
    list(APPEND props FIXTURES_REQUIRED pgcluster)
    set(cost 10)
  elseif(P_LABEL STREQUAL "e2e")
    # The whole server against the database and the test camera.
    list(APPEND props FIXTURES_REQUIRED pgcluster PROCESSORS 2)
    set(cost 60)
  elseif(P_LABEL STREQUAL "media")
    list(APPEND props PROCESSORS 2)
    set(cost 30)
  endif()
  if(name MATCHES "_browser_test$")
    # Chromium decodes video beside the server and the camera: one at a time.
    list(APPEND props PROCESSORS 2 RESOURCE_LOCK chromium)
    set(cost 300)
  endif()
  # One CTest test per GoogleTest suite, listed when CTest starts.
  set(props_text "")
  foreach(p IN LISTS props)
    string(APPEND props_text " [==[${p}]==]")
  endforeach()
  set(inc "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  file(GENERATE OUTPUT "${inc}" CONTENT
"set(kt_bin [==[$<TARGET_FILE:${name}>]==])
set(kt_name [==[${name}]==])
set(kt_props${props_text})
set(kt_cost ${cost})
set(kt_costs [==[${PROJECT_SOURCE_DIR}/tests/costs.txt]==])
include([==[${KORVANTA_CMAKE_DIR}/test_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${inc}")
endfunction()

# A package folder that may not exist yet in a working tree.
macro(korvanta_subdirectory dir)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()
