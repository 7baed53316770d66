# The Cortex-M4F firmware image, shared by every Cortex-M board. The board's
# platform file sets KORVANE_BOARD_DIR, KORVANE_BOARD_SOURCES and
# KORVANE_LINKER_SCRIPT, then includes this file.

set(KORVANE_CM_DIR ${CMAKE_SOURCE_DIR}/platform/cortex-m)

# The firmware's own code as one set of sources: everything is built with
# the cross flags and linked into one image.
# The chip's side of the kernel and the board, under every image: the
# firmware and the context-switch test alike.
set(KORVANE_CM_PLATFORM_SOURCES
  ${KORVANE_BOARD_CORE_SOURCES}
  ${KORVANE_CM_DIR}/clock.cpp
  ${KORVANE_CM_DIR}/context_switch.S
  ${KORVANE_CM_DIR}/cxx_runtime.cpp
  ${KORVANE_CM_DIR}/kernel_port.cpp
  ${KORVANE_CM_DIR}/libc_min.cpp
  ${KORVANE_CM_DIR}/startup.cpp
  ${KORVANE_BOARD_SOURCES}
)
set(KORVANE_FIRMWARE_SOURCES
  ${KORVANE_CM_PLATFORM_SOURCES}
  runtime/main.cpp
  sketch/sketch.cpp
)

add_executable(korvane ${KORVANE_FIRMWARE_SOURCES})
set_target_properties(korvane PROPERTIES SUFFIX ".elf" INTERPROCEDURAL_OPTIMIZATION ON)
target_include_directories(korvane PRIVATE ${CMAKE_SOURCE_DIR} ${KORVANE_CM_DIR} ${KORVANE_BOARD_DIR})
target_compile_options(korvane PRIVATE
  $<$<COMPILE_LANGUAGE:C,CXX>:${KORVANE_FIRMWARE_WARNINGS}>
  $<$<COMPILE_LANGUAGE:C,CXX>:-g>)
# Reset runs before the FPU is on: no FP register may appear in it, and its
# copy loops must stay loops rather than become library calls. Kept out of
# link-time optimisation so nothing compiled for the FPU is merged into it.
set_source_files_properties(${KORVANE_CM_DIR}/startup.cpp PROPERTIES
  COMPILE_OPTIONS "-mgeneral-regs-only;-fno-tree-loop-distribute-patterns;-fno-lto")
# The compiler emits calls to these after link-time optimisation has run,
# so they must stay ordinary objects outside it.
set_source_files_properties(${KORVANE_CM_DIR}/libc_min.cpp PROPERTIES COMPILE_OPTIONS "-fno-lto")
target_link_options(korvane PRIVATE
  -L${KORVANE_CM_DIR}
  -T${KORVANE_LINKER_SCRIPT}
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/korvane.map
  -Wl,--print-memory-usage)
# No C library: the few routines needed are in libc_min.cpp. libgcc gives
# the 64-bit division the nanosecond clock needs.
target_link_libraries(korvane PRIVATE gcc)
set_property(TARGET korvane APPEND PROPERTY LINK_DEPENDS ${KORVANE_LINKER_SCRIPT})

# text/data/bss after every link, checked against the board's budget; the
# image-size target does the same for an image that is already up to date
# (scripts/test-targets prints every image's size with it).
set(image_size_command ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DIMAGE=$<TARGET_FILE:korvane>
    -DFLASH_BUDGET=${KORVANE_FLASH_BUDGET_BYTES} -DRAM_BUDGET=${KORVANE_RAM_BUDGET_BYTES}
    -DBOARD=${KORVANE_PLATFORM}
    -P ${KORVANE_CM_DIR}/image_size.cmake)
add_custom_command(TARGET korvane POST_BUILD COMMAND ${image_size_command} VERBATIM)
add_custom_target(image-size COMMAND ${image_size_command} DEPENDS korvane VERBATIM)

# The context-switch test image (tests/target/context_switch): the same
# kernel, clock, context switch and board drivers under two tasks that keep
# every register of their context live and check it after each switch. The
# board picks how a test image reports its verdict.
set(KORVANE_CONTEXT_TEST_DIR ${CMAKE_SOURCE_DIR}/tests/target/context_switch)
add_executable(context-switch-test
  ${KORVANE_CM_PLATFORM_SOURCES}
  ${KORVANE_CONTEXT_TEST_DIR}/context_switch_test.cpp
  ${KORVANE_CONTEXT_TEST_DIR}/registers.S
  ${KORVANE_CONTEXT_TEST_DIR}/${KORVANE_TEST_VERDICT_SOURCE}
)
set_target_properties(context-switch-test PROPERTIES SUFFIX ".elf")
target_include_directories(context-switch-test PRIVATE
  ${CMAKE_SOURCE_DIR} ${KORVANE_CM_DIR} ${KORVANE_BOARD_DIR} ${KORVANE_CONTEXT_TEST_DIR})
target_compile_options(context-switch-test PRIVATE
  $<$<COMPILE_LANGUAGE:C,CXX>:${KORVANE_FIRMWARE_WARNINGS}>
  $<$<COMPILE_LANGUAGE:C,CXX>:-g>)
target_link_options(context-switch-test PRIVATE -L${KORVANE_CM_DIR} -T${KORVANE_LINKER_SCRIPT})
target_link_libraries(context-switch-test PRIVATE gcc)
set_property(TARGET context-switch-test APPEND PROPERTY LINK_DEPENDS ${KORVANE_LINKER_SCRIPT})
