# Every test runs with TMPDIR set to test-tmp of the build folder, which the
# fixture's first test empties; its last, run after all the others, fails
# when anything is left there: a test removes whatever it makes.
set(SCANCORE_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)

# Gives every test of the calling folder's CMakeLists.txt so far that TMPDIR
# and the fixture: called at its end.
function(scancore_tests_use_test_tmpdir)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT TMPDIR=${SCANCORE_TEST_TMPDIR})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED scancore_test_tmpdir)
  endforeach()
endfunction()

# The fixture's first and last tests.
function(scancore_test_tmpdir_fixture)
  add_test(NAME test_tmpdir_made_empty
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\"" sh ${SCANCORE_TEST_TMPDIR})
  set_tests_properties(test_tmpdir_made_empty PROPERTIES FIXTURES_SETUP scancore_test_tmpdir)
  add_test(NAME test_tmpdir_left_empty
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/check_tmpdir_empty.sh ${SCANCORE_TEST_TMPDIR})
  set_tests_properties(test_tmpdir_left_empty PROPERTIES FIXTURES_CLEANUP scancore_test_tmpdir)
endfunction()
