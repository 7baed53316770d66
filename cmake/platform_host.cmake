# The host: the firmware on this machine, in virtual or real time.

# Link-time optimisation (preset host): the simulation's hot path runs
# through many small files, and inlined across them it takes a fifth less
# time. A toolchain without its archiver wrappers (gcc-ar) builds without.
option(KORVANE_LTO "Link-time optimisation of the host build" OFF)
if(KORVANE_LTO)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT korvane_lto_ok OUTPUT korvane_lto_why LANGUAGES C CXX)
  if(korvane_lto_ok)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  else()
    message(STATUS "Building without link-time optimisation: ${korvane_lto_why}")
  endif()
endif()

option(KORVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Line and branch coverage of the host suite; the `coverage` target turns
# what the tests left behind into build/host-coverage/coverage/index.html.
option(KORVANE_COVERAGE "Build with gcov instrumentation (preset host-coverage)" OFF)
if(KORVANE_COVERAGE)
  add_compile_options(--coverage)
  add_link_options(--coverage)
  add_custom_target(coverage
    COMMAND ${CMAKE_SOURCE_DIR}/tools/need gcovr gcovr
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/coverage
    COMMAND gcovr --root ${CMAKE_SOURCE_DIR} --object-directory ${CMAKE_BINARY_DIR}
            --filter ${CMAKE_SOURCE_DIR}/sketch/ --filter ${CMAKE_SOURCE_DIR}/board/
            --filter ${CMAKE_SOURCE_DIR}/runtime/ --filter ${CMAKE_SOURCE_DIR}/platform/
            --exclude-unreachable-branches --exclude-throw-branches
            --html-details ${CMAKE_BINARY_DIR}/coverage/index.html --txt ${CMAKE_BINARY_DIR}/coverage/summary.txt
            --print-summary
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    USES_TERMINAL
    COMMENT "Coverage of the last test run: ${CMAKE_BINARY_DIR}/coverage/index.html")
endif()

set(KORVANE_PORT_DIR ${CMAKE_SOURCE_DIR}/platform/host)

add_library(korvane-board STATIC ${KORVANE_BOARD_CORE_SOURCES})
target_include_directories(korvane-board PUBLIC ${CMAKE_SOURCE_DIR} ${KORVANE_PORT_DIR})
target_compile_options(korvane-board PRIVATE ${KORVANE_FIRMWARE_WARNINGS})

# --version: the project's version and `git describe`, refreshed at every build.
set(KORVANE_VERSION_SOURCE ${CMAKE_BINARY_DIR}/version.cpp)
add_custom_target(korvane-version
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${KORVANE_VERSION_SOURCE} -P ${CMAKE_SOURCE_DIR}/cmake/version.cmake
  BYPRODUCTS ${KORVANE_VERSION_SOURCE}
  VERBATIM)

add_library(korvane-host STATIC
  ${KORVANE_VERSION_SOURCE}
  platform/host/board_port.cpp
  platform/host/coil_schedule.cpp
  platform/host/command_line.cpp
  platform/host/console_endpoint.cpp
  platform/host/context.cpp
  platform/host/event_log.cpp
  platform/host/fault_injector.cpp
  platform/host/faults.cpp
  platform/host/kernel_port.cpp
  platform/host/modbus_slave.cpp
  platform/host/options.cpp
  platform/host/output_paths.cpp
  platform/host/progress.cpp
  platform/host/sim.cpp
  platform/host/nonblocking_output.cpp
  platform/host/stderr_writer.cpp
  platform/host/stdout_writer.cpp
  platform/host/trace.cpp
  platform/host/uart.cpp
  platform/host/vcd_writer.cpp
  platform/host/tty/marked_input.cpp
  platform/host/tty/serial_devices.cpp
  platform/host/tty/tty_device.cpp
  platform/host/tty/tty_endpoint.cpp
)
target_include_directories(korvane-host PUBLIC ${KORVANE_PORT_DIR})
add_dependencies(korvane-host korvane-version)
target_link_libraries(korvane-host PUBLIC korvane-board)
# The board library calls into the port and the port into the board library.
target_link_libraries(korvane-board PUBLIC korvane-host)

add_library(korvane-sketch OBJECT sketch/sketch.cpp)
target_link_libraries(korvane-sketch PRIVATE korvane-board)
target_compile_options(korvane-sketch PRIVATE ${KORVANE_FIRMWARE_WARNINGS})

add_executable(korvane runtime/main.cpp $<TARGET_OBJECTS:korvane-sketch>)
target_link_libraries(korvane PRIVATE korvane-board korvane-host)
target_compile_options(korvane PRIVATE ${KORVANE_FIRMWARE_WARNINGS})

include(${CMAKE_SOURCE_DIR}/cmake/debug_targets.cmake)
korvane_add_host_debug_target()

enable_testing()
add_subdirectory(tests)
