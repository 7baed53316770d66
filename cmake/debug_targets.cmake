# run and debug targets. Each looks its tools up when it runs (tools/need),
# so installing QEMU, openocd or gdb-multiarch needs no new configure step.
# The debug targets load tools/gdb/korvane.py: `korvane tasks` in gdb.

set(KORVANE_GDB_PORT 1234 CACHE STRING "TCP port of the gdb server a debug target starts (QEMU's -s is 1234)")
set(KORVANE_GDB_SESSION ${CMAKE_SOURCE_DIR}/tools/gdb/session)
set(KORVANE_NEED ${CMAKE_SOURCE_DIR}/tools/need)

# korvane_add_emulator_targets([RUN_TARGET <name>] [DEBUG_TARGET <name>]
#                              RUN <qemu command...> DEBUG <qemu command...>
#                              [NEED <tools/need arguments...>])
# For an emulated board: the run target (default `run`) starts the image
# under the RUN command line; the debug target (default `debug`) starts it
# under the DEBUG one (which must keep the terminal free for gdb: no -serial
# stdio), halted before the first instruction, with the gdb server on
# KORVANE_GDB_PORT, and attaches gdb-multiarch. The image goes at the end of
# both (-kernel). A build that also has a real board's `debug` names its
# emulator targets otherwise (run-qemu, debug-qemu). NEED says how to get
# the QEMU when it is missing (default: its Debian package of the same name;
# `<path> --built-by <script>` for one this project builds).
function(korvane_add_emulator_targets)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "RUN_TARGET;DEBUG_TARGET" "RUN;DEBUG;NEED")
  if(NOT arg_RUN_TARGET)
    set(arg_RUN_TARGET run)
  endif()
  if(NOT arg_DEBUG_TARGET)
    set(arg_DEBUG_TARGET debug)
  endif()
  list(GET arg_RUN 0 qemu)
  if(NOT arg_NEED)
    set(arg_NEED ${qemu} ${qemu})
  endif()
  set(image $<TARGET_FILE:korvane>)
  add_custom_target(${arg_RUN_TARGET}
    COMMAND ${KORVANE_NEED} ${arg_NEED}
    COMMAND ${arg_RUN} -kernel ${image}
    DEPENDS korvane
    USES_TERMINAL
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Running the image in QEMU (Ctrl-A X quits)")
  add_custom_target(${arg_DEBUG_TARGET}
    COMMAND ${KORVANE_NEED} ${arg_NEED}
    COMMAND ${KORVANE_GDB_SESSION} ${KORVANE_GDB_PORT} ${image}
            -- ${arg_DEBUG} -kernel ${image} -S -gdb tcp:127.0.0.1:${KORVANE_GDB_PORT}
    DEPENDS korvane
    USES_TERMINAL
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "QEMU halted at reset, gdb attached on port ${KORVANE_GDB_PORT}")
endfunction()

# korvane_add_probe_debug_target(PORT <port> PROBE <VID:PID> <name>
#                                 SERVER <gdb server command...>)
# For a board on a debug probe: `debug` checks for the tools and the probe
# (tools/probe: one line when it is missing or not open to you), starts the
# probe's gdb server, attaches gdb-multiarch, loads the image and runs it to
# main, as west debug does.
function(korvane_add_probe_debug_target)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PORT" "PROBE;SERVER")
  set(image $<TARGET_FILE:korvane>)
  list(GET arg_SERVER 0 server)
  add_custom_target(debug
    COMMAND ${KORVANE_NEED} gdb-multiarch gdb-multiarch
    COMMAND ${KORVANE_NEED} ${server} ${server}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/probe ${arg_PROBE}
    COMMAND ${KORVANE_GDB_SESSION} ${arg_PORT} ${image}
            -ex load -ex "monitor reset halt" -ex "break main" -ex continue -- ${arg_SERVER}
    DEPENDS korvane
    USES_TERMINAL
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Debugging on the board: its probe's gdb server, gdb on port ${arg_PORT}, the image loaded and run to main")
endfunction()

# korvane_add_host_debug_target(): `debug` runs the host program under gdb
# with the arguments in KORVANE_DEBUG_ARGS.
function(korvane_add_host_debug_target)
  set(KORVANE_DEBUG_ARGS "" CACHE STRING "Arguments of korvane under the host's debug target, e.g. --fast;--seconds;60")
  add_custom_target(debug
    COMMAND ${KORVANE_NEED} gdb-multiarch gdb-multiarch
    COMMAND gdb-multiarch -q -x ${CMAKE_SOURCE_DIR}/tools/gdb/korvane.py --args $<TARGET_FILE:korvane> ${KORVANE_DEBUG_ARGS}
    DEPENDS korvane
    USES_TERMINAL
    COMMENT "korvane under gdb")
endfunction()
