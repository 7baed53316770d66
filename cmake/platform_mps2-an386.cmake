# The emulated board's image, build/mps2-an386/korvane.elf, for
#   qemu-system-arm -M mps2-an386 -kernel korvane.elf -semihosting-config enable=on,target=native ...
# Its end-to-end test (tests/target) runs it against a libmodbus slave.

set(KORVANE_BOARD_DIR ${CMAKE_SOURCE_DIR}/platform/mps2-an386)
set(KORVANE_BOARD_SOURCES
  ${KORVANE_BOARD_DIR}/board_port.cpp
  ${KORVANE_BOARD_DIR}/cmsdk_uart.cpp
  ${KORVANE_BOARD_DIR}/semihosting.cpp
  ${KORVANE_BOARD_DIR}/vectors.cpp
)
set(KORVANE_LINKER_SCRIPT ${KORVANE_BOARD_DIR}/mps2-an386.ld)
set(KORVANE_TEST_VERDICT_SOURCE verdict_semihosting.cpp)

include(${CMAKE_SOURCE_DIR}/platform/cortex-m/cortex-m.cmake)

# run: console on this terminal, field bus on a pty QEMU names, LED changes
# in led.txt of the build folder. debug: the console goes to console.txt
# there instead, leaving the terminal to gdb.
set(qemu qemu-system-arm -M mps2-an386 -display none -nodefaults
    -semihosting-config enable=on,target=native,arg=korvane)
include(${CMAKE_SOURCE_DIR}/cmake/debug_targets.cmake)
korvane_add_emulator_targets(
  RUN ${qemu} -serial mon:stdio -serial pty -serial file:led.txt
  DEBUG ${qemu} -serial file:console.txt -serial pty -serial file:led.txt)

find_program(KORVANE_QEMU_ARM qemu-system-arm)

enable_testing()
add_subdirectory(tests/target)
add_subdirectory(tests/debug)
