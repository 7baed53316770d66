# Programs and libraries written elsewhere that only the tests need
# (GoogleTest, libmodbus, pymodbus, socat, sigrok, QEMU, gdb). The firmware
# builds without any of them: a test whose peer is missing is left out, with
# one line saying which and why. The test scripts set
# KORVANE_REQUIRE_TEST_PEERS, which turns every such line into a configure
# error, so a suite run there cannot pass with a test quietly left out.

option(KORVANE_REQUIRE_TEST_PEERS "Fail the configure step when a test peer is missing instead of leaving its tests out" OFF)

# korvane_peer_missing(<peer> <Debian package> <what is left out>)
function(korvane_peer_missing peer package what)
  if(KORVANE_REQUIRE_TEST_PEERS)
    message(FATAL_ERROR "${peer} not found, and ${what} need it: apt-get install ${package} "
                        "(scripts/install-test-deps installs every test peer)")
  endif()
  message(STATUS "Leaving out ${what}: ${peer} not found (Debian package ${package})")
  set_property(GLOBAL APPEND PROPERTY KORVANE_TESTS_LEFT_OUT "${what}")
endfunction()

# korvane_python_has(<result variable> <python> <module>): TRUE when the
# interpreter imports the module.
function(korvane_python_has result python module)
  set(found FALSE)
  if(python)
    execute_process(COMMAND ${python} -c "import ${module}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(found TRUE)
    endif()
  endif()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# The Python tests run under Debian's pytest (tests/conftest.py: their
# options; tests/support/testlib.py: what they share). Each area leaves its
# Python tests out, saying so, when KORVANE_HAVE_PYTEST is false.
find_program(KORVANE_PYTEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
korvane_python_has(KORVANE_HAVE_PYTEST "${KORVANE_PYTEST_PYTHON}" pytest)

# korvane_pytest(<test name> <file> <option>...): the file's tests under
# pytest, given tests/conftest.py's options.
function(korvane_pytest name file)
  add_test(NAME ${name} COMMAND ${KORVANE_PYTEST_PYTHON} -m pytest -q -p no:cacheprovider ${file} ${ARGN})
endfunction()

# One closing line: what the suite holds in this build.
function(korvane_report_test_peers)
  get_property(left_out GLOBAL PROPERTY KORVANE_TESTS_LEFT_OUT)
  if(left_out)
    list(JOIN left_out "; " text)
    message(STATUS "Tests left out for missing peers: ${text} (scripts/install-test-deps installs them)")
  else()
    message(STATUS "Every test peer found")
  endif()
endfunction()
