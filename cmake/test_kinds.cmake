# Every test carries one label of its kind, so that a run can pick them
# (ctest -L, the quick test preset):
#   unit        in process (GoogleTest), or a script checked on its own
#   end-to-end  the program or a script of the tree run whole, in virtual
#               time or against the built-in slave
#   devices     real serial devices and real time, on pseudo-terminals
#   emulator    an image in QEMU
# and `slow` as well when it takes more than about 10 s. Test names are
# area.name, the area being the folder under tests/ (or, in the emulator
# builds, the image); tests/setup/test_selection_test.py holds them to it.
set(KORVANE_TEST_KINDS unit end-to-end devices emulator)

# korvane_test_kind(<kind> [slow] <test>...): labels tests added in the
# calling directory.
function(korvane_test_kind kind)
  if(NOT kind IN_LIST KORVANE_TEST_KINDS)
    message(FATAL_ERROR "korvane_test_kind: '${kind}' is not one of ${KORVANE_TEST_KINDS}")
  endif()
  set(labels ${kind})
  set(tests ${ARGN})
  list(GET tests 0 first)
  if(first STREQUAL "slow")
    list(APPEND labels slow)
    list(REMOVE_AT tests 0)
  endif()
  set_property(TEST ${tests} APPEND PROPERTY LABELS ${labels})
endfunction()

# korvane_unit_tests(<gtest executable> <area>): its cases as
# area.Suite.Case, labelled unit, each with the in-process deadline.
function(korvane_unit_tests target area)
  gtest_discover_tests(${target} TEST_PREFIX "${area}." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${KORVANE_UNIT_TIMEOUT_S} LABELS unit)
endfunction()
