/*
 * TI MSP432P401R SoC
 *
 * Copyright (c) 2026 The korvane developers
 *
 * This work is licensed under the terms of the GNU GPL, version 2 or later.
 * See the COPYING file in the top-level directory.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef HW_ARM_MSP432P401R_SOC_H
#define HW_ARM_MSP432P401R_SOC_H

#include "qemu/units.h"
#include "hw/arm/armv7m.h"
#include "hw/char/msp432_eusci_uart.h"
#include "hw/gpio/msp432_dio.h"
#include "hw/misc/msp432_cs.h"
#include "hw/watchdog/msp432_wdt_a.h"
#include "qom/object.h"

#define TYPE_MSP432P401R_SOC "msp432p401r-soc"
OBJECT_DECLARE_SIMPLE_TYPE(MSP432P401RState, MSP432P401R_SOC)

#define MSP432P401R_FLASH_BASE  0x00000000
#define MSP432P401R_FLASH_SIZE  (256 * KiB)
#define MSP432P401R_SRAM_BASE   0x20000000
#define MSP432P401R_SRAM_SIZE   (64 * KiB)

/* The UARTs the SoC models, in -serial order */
#define MSP432P401R_NUM_UARTS 2

struct MSP432P401RState {
    SysBusDevice parent_obj;

    ARMv7MState armv7m;
    MSP432CSState cs;
    MSP432WDTAState wdt;
    MSP432DIOState dio;
    MSP432EUSCIUARTState uart[MSP432P401R_NUM_UARTS];

    MemoryRegion flash;
    MemoryRegion sram;
    MemoryRegion sram_code;
    MemoryRegion reserved;
};

#endif
