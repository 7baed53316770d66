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
set(KORVANE_FLASH_BUDGET_BYTES 8192)
set(KORVANE_RAM_BUDGET_BYTES 6144)

include(${CMAKE_SOURCE_DIR}/platform/cortex-m/cortex-m.cmake)

add_custom_command(TARGET korvane POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:korvane> ${CMAKE_CURRENT_BINARY_DIR}/korvane.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:korvane> ${CMAKE_CURRENT_BINARY_DIR}/korvane.bin
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/korvane.hex ${CMAKE_CURRENT_BINARY_DIR}/korvane.bin
  VERBATIM)

find_program(KORVANE_OPENOCD openocd)
if(KORVANE_OPENOCD)
  add_custom_target(flash
    COMMAND ${KORVANE_OPENOCD} -f board/ti_msp432_launchpad.cfg
            -c "program $<TARGET_FILE:korvane> verify reset exit"
    DEPENDS korvane
    USES_TERMINAL
    COMMENT "Programming the LaunchPad through its XDS110")
else()
  add_custom_target(flash
    COMMAND ${CMAKE_COMMAND} -E echo "openocd not found: apt-get install openocd"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()
