# The portable firmware code every platform builds: the board services
# beneath their headers. The runner and the sketch come on top of them.
set(KORVANE_BOARD_CORE_SOURCES
  board/core/kernel.cpp
  board/core/pins.cpp
  board/core/print.cpp
  board/core/random.cpp
  board/core/serial.cpp
  board/core/tasks.cpp
  board/core/tick.cpp
)
