/*
 * MSP432P401R eUSCI_A in UART mode
 *
 * Copyright (c) 2026 The korvane developers
 *
 * This work is licensed under the terms of the GNU GPL, version 2 or later.
 * See the COPYING file in the top-level directory.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef HW_CHAR_MSP432_EUSCI_UART_H
#define HW_CHAR_MSP432_EUSCI_UART_H

#include "hw/sysbus.h"
#include "hw/clock.h"
#include "chardev/char-fe.h"
#include "qom/object.h"
#include "hw/char/msp432_uart_line.h"

#define TYPE_MSP432_EUSCI_UART "msp432-eusci-uart"
OBJECT_DECLARE_SIMPLE_TYPE(MSP432EUSCIUARTState, MSP432_EUSCI_UART)

/*
 * GPIO inputs: "rxd-routed" and "txd-routed", high while the pin of that
 * signal is given to this module (the digital I/O function select).
 */
#define MSP432_EUSCI_RXD_ROUTED "rxd-routed"
#define MSP432_EUSCI_TXD_ROUTED "txd-routed"

/* The longest Modbus RTU frame: a longer run is handed on in pieces */
#define MSP432_EUSCI_PEER_OUT_SIZE 256

struct MSP432EUSCIUARTState {
    SysBusDevice parent_obj;

    MemoryRegion iomem;
    CharBackend chr;
    qemu_irq irq;
    Clock *smclk;
    Clock *aclk;
    QEMUTimer *tx_timer;        /* the next BITCLK move or character end */
    QEMUTimer *peer_rx_timer;   /* the far end has sampled a character */
    QEMUTimer *chip_rx_timer;   /* the chip has sampled a character */
    QEMUTimer *line_free_timer; /* the far end's character has ended */
    QEMUTimer *peer_flush_timer; /* the chip's frame may have ended */

    /* Properties */
    char *label;          /* "eUSCI_A0", for messages */
    uint32_t peer_baud;   /* the rate the far end of the chardev uses */
    bool whole_frames;    /* hand the far end a frame in one write */

    /* Registers */
    uint16_t ctlw0;
    uint16_t ctlw1;
    uint16_t brw;
    uint16_t mctlw;
    uint16_t statw;
    uint16_t rxbuf;
    uint16_t txbuf;
    uint16_t abctl;
    uint16_t irctl;
    uint16_t ie;
    uint16_t ifg;

    /* Transmitter */
    bool tx_waiting;      /* TXBUF written into an idle transmitter */
    int64_t tx_start_ns;  /* ... whose character starts here */
    bool tx_shifting;     /* a character is on the TXD line */
    int64_t tx_end_ns;    /* ... until here */
    int64_t tx_refill_until_ns; /* a TXBUF write before this follows it */
    int64_t tx_char_ns;         /* ... each of its characters' time */
    int64_t tx_ifg_cpu_ns;      /* the vCPU thread's run time as UCTXIFG rose */
    int vcpu_tid;               /* the host thread the guest runs on */
    uint8_t tx_shift;
    bool txbuf_full;      /* TXBUF holds a character not yet shifted */

    /*
     * The two lines and their receivers (msp432_uart_line.c.inc): TXD as
     * the far end samples it, RXD as the chip samples it.
     */
    UartLine tx_line;
    UartReceiver peer_rx;
    /* What the far end has sampled of a frame still being sent */
    uint8_t peer_out[MSP432_EUSCI_PEER_OUT_SIZE];
    unsigned peer_out_len;
    UartLine rx_line;
    UartReceiver chip_rx;
    int64_t rx_line_end_ns;   /* end of the far end's last character */
    int64_t rx_char_ns;       /* the far end's character time */
    int64_t rx_hold_until_ns; /* the far end waits for RXBUF until here */

    bool rxd_routed;
    bool txd_routed;
    bool peer_open;           /* the chardev's far end is open */
    uint64_t rate_reported;   /* the rate (mbaud) last reported as off */
    bool unrouted_reported;   /* TXD not routed: said once until it is */
};

#endif
