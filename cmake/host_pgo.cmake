# Profile-guided optimisation of the host program (preset host). GCC lays
# out and inlines the simulation's hot path by the branch and call counts of
# the program's own runs: the build makes an instrumented copy of the
# program in pgo-training/ (the same sources and flags), runs it through
# the workloads whose speed is measured (cmake/host_pgo_train.cmake), and
# compiles the program's own objects with those counts. What the program
# does is unchanged, output for output; only its machine code differs.
#
# Included once the targets below exist. KORVANE_PGO_INSTRUMENT is set only
# by this file, for the instrumented copy's own configure.
option(KORVANE_PGO "Optimise the host program by profiles of its own runs (GCC only)" OFF)
option(KORVANE_PGO_INSTRUMENT "The instrumented build KORVANE_PGO trains (set by the build itself)" OFF)
mark_as_advanced(KORVANE_PGO_INSTRUMENT)

# The program's own objects; the tests' code is neither trained nor
# instrumented.
set(korvane_pgo_targets korvane-board korvane-host korvane-sketch korvane-firmware-main korvane)

if(KORVANE_PGO_INSTRUMENT)
  foreach(t IN LISTS korvane_pgo_targets)
    target_compile_options(${t} PRIVATE -fprofile-generate -fprofile-update=single)
  endforeach()
  target_link_options(korvane PRIVATE -fprofile-generate)
  return()
endif()

if(NOT KORVANE_PGO)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR KORVANE_SANITIZE OR KORVANE_COVERAGE)
  message(STATUS "korvane: building without profile-guided optimisation (it needs GCC, and no sanitizer or gcov build)")
  return()
endif()

include(ExternalProject)
set(korvane_pgo_dir ${CMAKE_BINARY_DIR}/pgo-training)
set(korvane_pgo_program ${korvane_pgo_dir}/korvane)
set(korvane_pgo_stamp ${CMAKE_BINARY_DIR}/pgo-profile.stamp)
string(TOUPPER "${CMAKE_BUILD_TYPE}" korvane_pgo_config)

# The same compiler, flags and options as this build, so that each
# instrumented object has the control flow its optimised twin will have.
ExternalProject_Add(korvane-pgo-training
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${korvane_pgo_dir}
  CMAKE_CACHE_ARGS
    -DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE}
    -DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER:FILEPATH=${CMAKE_CXX_COMPILER}
    -DCMAKE_C_FLAGS:STRING=${CMAKE_C_FLAGS}
    -DCMAKE_CXX_FLAGS:STRING=${CMAKE_CXX_FLAGS}
    -DCMAKE_C_FLAGS_${korvane_pgo_config}:STRING=${CMAKE_C_FLAGS_${korvane_pgo_config}}
    -DCMAKE_CXX_FLAGS_${korvane_pgo_config}:STRING=${CMAKE_CXX_FLAGS_${korvane_pgo_config}}
    -DKORVANE_PLATFORM:STRING=host
    -DKORVANE_LTO:BOOL=${KORVANE_LTO}
    -DKORVANE_STATIC:BOOL=${KORVANE_STATIC}
    -DKORVANE_PGO:BOOL=OFF
    -DKORVANE_PGO_INSTRUMENT:BOOL=ON
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target korvane
  BUILD_BYPRODUCTS ${korvane_pgo_program}
  # Its own build decides what is out of date, as any build does.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)

add_custom_command(OUTPUT ${korvane_pgo_stamp}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=${korvane_pgo_program} -DTRAINING_DIR=${korvane_pgo_dir}
          -DTARGET_DIR=${CMAKE_BINARY_DIR} -DSTAMP=${korvane_pgo_stamp}
          -P ${CMAKE_SOURCE_DIR}/cmake/host_pgo_train.cmake
  DEPENDS ${korvane_pgo_program} ${CMAKE_SOURCE_DIR}/cmake/host_pgo_train.cmake
  COMMENT "Training the host program's profile (pgo-training/korvane in virtual time)"
  VERBATIM)
add_custom_target(korvane-pgo-profile DEPENDS ${korvane_pgo_stamp})
add_dependencies(korvane-pgo-profile korvane-pgo-training)

foreach(t IN LISTS korvane_pgo_targets)
  add_dependencies(${t} korvane-pgo-profile)
  # A function the training never reached has no counts: compiled as if
  # untrained, which is no reason to fail. A profile that no longer fits its
  # source (which the build does not let happen) is dropped with a warning.
  target_compile_options(${t} PRIVATE -fprofile-use -Wno-missing-profile -Wno-error=coverage-mismatch)
  # New counts recompile every object they feed.
  get_target_property(srcs ${t} SOURCES)
  list(FILTER srcs EXCLUDE REGEX "^\\$<")
  set_property(SOURCE ${srcs} TARGET_DIRECTORY ${t} APPEND PROPERTY OBJECT_DEPENDS ${korvane_pgo_stamp})
endforeach()
