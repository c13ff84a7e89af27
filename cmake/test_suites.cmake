# Run by CTest for one test binary: adds one test per GoogleTest suite, so a
# suite's shared set-up (SetUpTestSuite: encoded clips, child servers, test
# cameras, network namespaces) runs once for all its cases instead of once
# per case. Set by the including file: kt_bin, kt_name, kt_props, kt_cost
# (the default cost of its suites) and kt_costs (tests/costs.txt: measured
# seconds per suite, so that a fresh run starts the longest suites first).
if(NOT EXISTS "${kt_bin}")
  add_test("${kt_name}_NOT_BUILT" "${kt_name}_NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${kt_bin}" --gtest_list_tests
  OUTPUT_VARIABLE kt_out ERROR_VARIABLE kt_err RESULT_VARIABLE kt_rc TIMEOUT 60)
if(NOT kt_rc EQUAL 0)
  message(WARNING "${kt_bin} --gtest_list_tests failed (${kt_rc}): ${kt_err}")
  add_test("${kt_name}_NOT_LISTED" "${kt_bin}" --gtest_list_tests)
  return()
endif()
if(EXISTS "${kt_costs}")
  file(STRINGS "${kt_costs}" kt_cost_lines REGEX "^[^#]")
  foreach(kt_l IN LISTS kt_cost_lines)
    if(kt_l MATCHES "^([^ ]+) +([0-9.]+)$")
      set("kt_cost_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()
string(REPLACE "\n" ";" kt_lines "${kt_out}")
foreach(kt_line IN LISTS kt_lines)
  # Suite lines start in the first column and end in "." (before a comment).
  if(kt_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(kt_suite "${CMAKE_MATCH_1}")
    if(kt_suite MATCHES "^DISABLED_")
      continue()
    endif()
    set(kt_test "${kt_name}.${kt_suite}")
    add_test("${kt_test}" "${kt_bin}" "--gtest_filter=${kt_suite}.*")
    set(kt_c "${kt_cost}")
    if(DEFINED "kt_cost_${kt_test}")
      set(kt_c "${kt_cost_${kt_test}}")
    endif()
    # A hung suite must not eat the run, a slow machine must not fail a long
    # one: five times its measured length, ten minutes at least.
    math(EXPR kt_t "${kt_c} * 5")
    if(kt_t LESS 600)
      set(kt_t 600)
    endif()
    set_tests_properties("${kt_test}" PROPERTIES ${kt_props} COST "${kt_c}" TIMEOUT "${kt_t}")
  endif()
endforeach()
