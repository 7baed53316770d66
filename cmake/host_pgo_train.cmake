# cmake -DPROGRAM=... -DTRAINING_DIR=... -DTARGET_DIR=... -DSTAMP=... -P host_pgo_train.cmake
#
# Runs the instrumented host program (cmake/host_pgo.cmake) through the
# runs whose speed is measured, in virtual time so that the counts are the
# same at every build, then puts each object's counts (.gcda) beside its
# optimised twin in TARGET_DIR, where GCC looks for them, and touches STAMP.
foreach(var PROGRAM TRAINING_DIR TARGET_DIR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "host_pgo_train.cmake: ${var} is not set")
  endif()
endforeach()

# Counts add up from run to run: start from none.
file(GLOB_RECURSE stale "${TRAINING_DIR}/CMakeFiles/*.gcda")
if(stale)
  file(REMOVE ${stale})
endif()

set(work "${TRAINING_DIR}/training-runs")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(train name)
  execute_process(COMMAND "${PROGRAM}" --fast ${ARGN}
                  OUTPUT_FILE "${work}/${name}.out" ERROR_FILE "${work}/${name}.err"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "host_pgo_train.cmake: training run '${name}' (korvane --fast ${ARGN}) failed (${rc}); see ${work}/${name}.err")
  endif()
endfunction()

# The default schedule, which spends most of its time in the back-to-back
# polls of the coil-off phases; each phase alone; the traces.
train(default --seconds 7200)
train(coil-off --seconds 1200 --coil off)
train(coil-on --seconds 1200 --coil on)
train(events --seconds 600 --events "${work}/events.log")
train(vcd --seconds 300 --vcd "${work}/trace.vcd")
file(REMOVE "${work}/events.log" "${work}/trace.vcd")

file(GLOB_RECURSE counts RELATIVE "${TRAINING_DIR}" "${TRAINING_DIR}/CMakeFiles/*.gcda")
if(NOT counts)
  message(FATAL_ERROR "host_pgo_train.cmake: the training runs left no counts in ${TRAINING_DIR}/CMakeFiles")
endif()
foreach(f IN LISTS counts)
  # The version text is generated at every build, so the two builds'
  # copies may differ; it is not worth a count.
  if(f MATCHES "/version\\.cpp\\.gcda$")
    continue()
  endif()
  get_filename_component(dir "${TARGET_DIR}/${f}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${TRAINING_DIR}/${f}" "${TARGET_DIR}/${f}")
endforeach()
file(TOUCH "${STAMP}")
