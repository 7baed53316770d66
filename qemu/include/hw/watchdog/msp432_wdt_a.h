/*
 * MSP432P401R watchdog timer (WDT_A)
 *
 * Copyright (c) 2026 The korvane developers
 *
 * This work is licensed under the terms of the GNU GPL, version 2 or later.
 * See the COPYING file in the top-level directory.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef HW_WATCHDOG_MSP432_WDT_A_H
#define HW_WATCHDOG_MSP432_WDT_A_H

#include "hw/sysbus.h"
#include "hw/ptimer.h"
#include "hw/clock.h"
#include "qom/object.h"

#define TYPE_MSP432_WDT_A "msp432-wdt-a"
OBJECT_DECLARE_SIMPLE_TYPE(MSP432WDTAState, MSP432_WDT_A)

#define MSP432_WDT_A_NUM_CLOCKS 4

struct MSP432WDTAState {
    SysBusDevice parent_obj;

    MemoryRegion iomem;
    ptimer_state *timer;
    /* Indexed by WDTCTL.SSEL: SMCLK, ACLK, VLOCLK, BCLK */
    Clock *clk[MSP432_WDT_A_NUM_CLOCKS];

    uint8_t ctl;   /* WDTCTL low byte, CNTCL reads as 0 */
};

#endif
