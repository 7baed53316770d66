/*
 * An asynchronous serial line as a receiver sees it: the types
 * (the functions are in hw/char/msp432_uart_line.c.inc)
 *
 * Copyright (c) 2026 The korvane developers
 *
 * This work is licensed under the terms of the GNU GPL, version 2 or later.
 * See the COPYING file in the top-level directory.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef HW_CHAR_MSP432_UART_LINE_H
#define HW_CHAR_MSP432_UART_LINE_H

#include <stdbool.h>
#include <stdint.h>

/* Start, 8 data, parity, 2 stop */
#define UART_LINE_MAX_BITS 12
/* Characters kept on the line: a sender 16 times faster than a receiver
 * puts about 16 characters on the line while the receiver takes one. */
#define UART_LINE_HISTORY 64
/* A receiver's sample clock runs at 16 times its bit rate */
#define UART_LINE_OVERSAMPLING 16

#define UART_RX_FRAMING (1u << 0)
#define UART_RX_PARITY  (1u << 1)
#define UART_RX_BREAK   (1u << 2)

enum { UART_PARITY_NONE, UART_PARITY_ODD, UART_PARITY_EVEN };

/* The shape of a character in one end's own time */
typedef struct UartFrameTiming {
    int bits;            /* start + data + parity + stop */
    int data_bits;
    int parity;          /* UART_PARITY_* */
    /* Bit i lasts from edge_ns[i] to edge_ns[i + 1] after the start edge */
    double edge_ns[UART_LINE_MAX_BITS + 1];
} UartFrameTiming;

typedef struct UartLineChar {
    int64_t start_ns;    /* the falling edge of its start bit */
    uint16_t levels;     /* bit i of the character on the line */
    UartFrameTiming timing;
} UartLineChar;

/* The line: the characters last sent on it, oldest first */
typedef struct UartLine {
    UartLineChar ch[UART_LINE_HISTORY];
    unsigned first;
    unsigned count;
} UartLine;

typedef struct UartReceiver {
    bool waiting;          /* a start edge found; the character is due */
    double edge_ns;        /* where its sample clock saw that edge */
    double hunt_from_ns;   /* looks for the next start edge from here */
    UartFrameTiming timing;
} UartReceiver;

#endif
