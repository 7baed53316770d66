/*
 * MSP432P401R clock system (CS)
 *
 * Copyright (c) 2026 The korvane developers
 *
 * This work is licensed under the terms of the GNU GPL, version 2 or later.
 * See the COPYING file in the top-level directory.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef HW_MISC_MSP432_CS_H
#define HW_MISC_MSP432_CS_H

#include "hw/sysbus.h"
#include "hw/clock.h"
#include "qom/object.h"

#define TYPE_MSP432_CS "msp432-cs"
OBJECT_DECLARE_SIMPLE_TYPE(MSP432CSState, MSP432_CS)

struct MSP432CSState {
    SysBusDevice parent_obj;

    MemoryRegion iomem;

    bool unlocked;
    uint32_t ctl0;
    uint32_t ctl1;

    /* Outputs, derived from ctl0/ctl1 */
    Clock *mclk;
    Clock *hsmclk;
    Clock *smclk;
    Clock *aclk;
    Clock *bclk;
    Clock *vloclk;
};

#endif
