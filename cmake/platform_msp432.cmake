# The MSP432P401R LaunchPad image: build/msp432/korvane.elf, .hex and .bin,
# and a `flash` target that programs it through the on-board XDS110.

set(KORVANE_BOARD_DIR ${CMAKE_SOURCE_DIR}/platform/msp432)
set(KORVANE_BOARD_SOURCES
  ${KORVANE_BOARD_DIR}/board_port.cpp
  ${KORVANE_BOARD_DIR}/eusci_uart.cpp
  ${KORVANE_BOARD_DIR}/gpio.cpp
  ${KORVANE_BOARD_DIR}/vectors.cpp
)
set(KORVANE_LINKER_SCRIPT ${KORVANE_BOARD_DIR}/msp432p401r.ld)
set(KORVANE_TEST_VERDICT_SOURCE verdict_console.cpp)
# The image's goals, not the chip's size (256 KiB flash, 64 KiB RAM): a
# debug build (preset msp432-debug) raises them.
set(KORVANE_FLASH_BUDGET_BYTES 8192 CACHE STRING "The build fails when flash (text + data) reaches this many bytes")
set(KORVANE_RAM_BUDGET_BYTES 6144 CACHE STRING "The build fails when RAM (data + bss, stacks included) reaches this many bytes")

include(${CMAKE_SOURCE_DIR}/platform/cortex-m/cortex-m.cmake)

add_custom_command(TARGET korvane POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:korvane> ${CMAKE_CURRENT_BINARY_DIR}/korvane.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:korvane> ${CMAKE_CURRENT_BINARY_DIR}/korvane.bin
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/korvane.hex ${CMAKE_CURRENT_BINARY_DIR}/korvane.bin
  VERBATIM)

# openocd is looked up when the target runs, not when the build is
# configured: installing it later needs no new configure step.
# tools/probe says in one line when the LaunchPad's XDS110 (USB 0451:bef3)
# is not attached or not open to this user, before openocd starts.
set(openocd_board -f board/ti_msp432_launchpad.cfg)
set(xds110 0451:bef3 "XDS110 probe")
add_custom_target(flash
  COMMAND ${CMAKE_SOURCE_DIR}/tools/need openocd openocd
  COMMAND ${CMAKE_SOURCE_DIR}/tools/probe ${xds110}
  COMMAND openocd ${openocd_board} -c "program $<TARGET_FILE:korvane> verify reset exit"
  DEPENDS korvane
  USES_TERMINAL
  COMMENT "Programming the LaunchPad through its XDS110")

# debug: openocd's gdb server (port 3333) on the XDS110, gdb-multiarch
# attached, the image loaded and run to main.
include(${CMAKE_SOURCE_DIR}/cmake/debug_targets.cmake)
korvane_add_probe_debug_target(PORT 3333 PROBE ${xds110} SERVER openocd ${openocd_board})

# The same image in QEMU on our msp-exp432p401r machine, which
# scripts/build-qemu builds (the targets say so when it is missing).
# run: console on this terminal, field bus on a pty QEMU names, LED changes
# in led.txt of the build folder; guest errors and accesses to unmodelled
# peripherals on stderr, the first thing to read when the image misbehaves.
# debug-qemu (`debug` is the board's): console in console.txt and QEMU's
# log in qemu.log there, leaving the terminal to gdb. Neither uses -icount,
# so the virtual clock follows the wall clock, as a slave on the pty needs.
set(KORVANE_QEMU_MSP432 ${CMAKE_SOURCE_DIR}/build/qemu/qemu-system-arm
    CACHE FILEPATH "qemu-system-arm with the msp-exp432p401r machine (scripts/build-qemu)")
set(qemu ${KORVANE_QEMU_MSP432} -M msp-exp432p401r -display none -nodefaults)
korvane_add_emulator_targets(
  RUN_TARGET run DEBUG_TARGET debug-qemu
  NEED ${KORVANE_QEMU_MSP432} --built-by ${CMAKE_SOURCE_DIR}/scripts/build-qemu
  RUN ${qemu} -serial mon:stdio -serial pty -chardev file,id=led,path=led.txt -d guest_errors,unimp
  DEBUG ${qemu} -serial file:console.txt -serial pty -chardev file,id=led,path=led.txt
        -d guest_errors,unimp -D qemu.log)

# The machine the image runs on in QEMU and its own tests; the image on it.
enable_testing()
add_subdirectory(tests/qemu)
add_subdirectory(tests/target)
add_subdirectory(tests/debug)
