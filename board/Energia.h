// Everything a sketch tab may use: the wiring API over the board services.
#pragma once

#include "board/board.h"
#include "board/print.h"
#include "board/serial.h"

using byte = uint8_t;
