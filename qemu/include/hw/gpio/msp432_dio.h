/*
 * MSP432P401R digital I/O ports P1 to P10
 *
 * Copyright (c) 2026 The korvane developers
 *
 * This work is licensed under the terms of the GNU GPL, version 2 or later.
 * See the COPYING file in the top-level directory.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef HW_GPIO_MSP432_DIO_H
#define HW_GPIO_MSP432_DIO_H

#include "hw/sysbus.h"
#include "qom/object.h"

#define TYPE_MSP432_DIO "msp432-dio"
OBJECT_DECLARE_SIMPLE_TYPE(MSP432DIOState, MSP432_DIO)

#define MSP432_DIO_NUM_PORTS 10
#define MSP432_DIO_NUM_IRQ_PORTS 6      /* P1 to P6 can interrupt */
#define MSP432_DIO_NUM_PINS (MSP432_DIO_NUM_PORTS * 8)

/* Pin n of port p (1-based, as the chip names them) as a GPIO index */
#define MSP432_DIO_PIN(p, n) (((p) - 1) * 8 + (n))

/*
 * Outputs, one line per pin, indexed with MSP432_DIO_PIN:
 *  "level":   the level the port drives as a GPIO output (0 when the pin
 *             is an input or belongs to a module)
 *  "primary": 1 while SEL1:SEL0 = 01 gives the pin to its primary module
 * and one sysbus IRQ per interrupt-capable port (P1 to P6).
 */
#define MSP432_DIO_LEVEL "level"
#define MSP432_DIO_PRIMARY "primary"

typedef struct MSP432DIOPort {
    uint8_t out;
    uint8_t dir;
    uint8_t ren;
    uint8_t ds;
    uint8_t sel0;
    uint8_t sel1;
    uint8_t ies;
    uint8_t ie;
    uint8_t ifg;
} MSP432DIOPort;

struct MSP432DIOState {
    SysBusDevice parent_obj;

    MemoryRegion iomem;
    MSP432DIOPort port[MSP432_DIO_NUM_PORTS];

    qemu_irq irq[MSP432_DIO_NUM_IRQ_PORTS];
    qemu_irq level[MSP432_DIO_NUM_PINS];
    qemu_irq primary[MSP432_DIO_NUM_PINS];
    /* Last values sent on the lines, so that only changes go out */
    uint8_t level_sent[MSP432_DIO_NUM_PORTS];
    uint8_t primary_sent[MSP432_DIO_NUM_PORTS];
    bool lines_valid;
};

#endif
