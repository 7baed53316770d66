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
  platform/host/core/context.cpp
  platform/host/core/decimal.cpp
  platform/host/core/kernel_port.cpp
  platform/host/core/sim.cpp
  platform/host/line/board_port.cpp
  platform/host/line/uart.cpp
  platform/host/outputs/event_log.cpp
  platform/host/outputs/file_output.cpp
  platform/host/outputs/nonblocking_output.cpp
  platform/host/outputs/paced_lines.cpp
  platform/host/outputs/progress.cpp
  platform/host/outputs/stderr_writer.cpp
  platform/host/outputs/stdout_writer.cpp
  platform/host/outputs/vcd_writer.cpp
  platform/host/peers/coil_schedule.cpp
  platform/host/peers/fault_injector.cpp
  platform/host/peers/modbus_slave.cpp
  platform/host/run/command_line.cpp
  platform/host/run/console_part.cpp
  platform/host/run/events_part.cpp
  platform/host/run/faults.cpp
  platform/host/run/led_part.cpp
  platform/host/run/options.cpp
  platform/host/run/output_paths.cpp
  platform/host/run/parts.cpp
  platform/host/run/progress_part.cpp
  platform/host/run/serial_devices.cpp
  platform/host/run/slave_part.cpp
  platform/host/run/stderr_part.cpp
  platform/host/run/trace.cpp
  platform/host/tty/marked_input.cpp
  platform/host/tty/other_openers.cpp
  platform/host/tty/saved_settings.cpp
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

# The firmware's main is the target's; the host program's own main
# (run/main.cpp) parses the command line first, then calls it.
add_library(korvane-firmware-main OBJECT runtime/main.cpp)
target_compile_definitions(korvane-firmware-main PRIVATE main=korvane_main)
target_link_libraries(korvane-firmware-main PRIVATE korvane-board)
target_compile_options(korvane-firmware-main PRIVATE ${KORVANE_FIRMWARE_WARNINGS})

add_executable(korvane platform/host/run/main.cpp $<TARGET_OBJECTS:korvane-firmware-main> $<TARGET_OBJECTS:korvane-sketch>)
target_link_libraries(korvane PRIVATE korvane-board korvane-host)
target_compile_options(korvane PRIVATE ${KORVANE_FIRMWARE_WARNINGS})

# The program links statically where the toolchain has the static C and
# C++ libraries: no dynamic loader at each start (a sixth of a minute's
# run in instructions), a third of the resident memory. Else the C++
# runtime alone, else nothing. The sanitizers and gcov need the shared
# libraries, so those builds stay dynamic.
option(KORVANE_STATIC "Link the korvane program statically where the toolchain allows" ON)
if(KORVANE_STATIC AND NOT KORVANE_SANITIZE AND NOT KORVANE_COVERAGE)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  check_cxx_source_compiles("#include <string>\nint main() { return static_cast<int>(std::string(\"x\").size()) - 1; }"
                            korvane_static_ok)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-libstdc++ -static-libgcc)
  check_cxx_source_compiles("#include <string>\nint main() { return static_cast<int>(std::string(\"x\").size()) - 1; }"
                            korvane_static_runtime_ok)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(korvane_static_ok)
    target_link_options(korvane PRIVATE -static)
  elseif(korvane_static_runtime_ok)
    message(STATUS "korvane: no static C library; linking the C++ runtime statically only")
    target_link_options(korvane PRIVATE -static-libstdc++ -static-libgcc)
  else()
    message(STATUS "korvane: no static libraries; linking dynamically")
  endif()
endif()

include(${CMAKE_SOURCE_DIR}/cmake/host_pgo.cmake)
# The instrumented copy builds the program alone.
if(KORVANE_PGO_INSTRUMENT)
  return()
endif()

include(${CMAKE_SOURCE_DIR}/cmake/debug_targets.cmake)
korvane_add_host_debug_target()

enable_testing()
add_subdirectory(tests)
