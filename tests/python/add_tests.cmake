# Read by ctest: one test per case that list_tests.py finds. Set before it:
# cmake, python, tests_dir and environment (NAME=value entries).
execute_process(COMMAND ${cmake} -E env ${environment} ${python} ${tests_dir}/list_tests.py
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  # A test that fails with the reason, rather than tests that quietly vanish.
  add_test(python.listing_the_tests ${python} ${tests_dir}/list_tests.py)
  set_tests_properties(python.listing_the_tests PROPERTIES ENVIRONMENT "${environment}")
  return()
endif()
string(REPLACE "\n" ";" cases "${listed}")
foreach(case IN LISTS cases)
  if(case)
    add_test(python.${case} ${python} -m unittest -v ${case})
    set_tests_properties(python.${case} PROPERTIES
      ENVIRONMENT "${environment}" WORKING_DIRECTORY "${tests_dir}" LABELS python TIMEOUT 120
      SKIP_REGULAR_EXPRESSION "OK \\(skipped=")
  endif()
endforeach()
