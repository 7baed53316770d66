/*
 * MSP432P401R watchdog timer (WDT_A), watchdog mode
 *
 * Runs from reset; when its interval ends, or when WDTCTL is written
 * without the password, the chip resets.
 *
 * Sources: MSP432P4xx Technical Reference Manual (SLAU356), chapter
 * "Watchdog Timer (WDT_A)": WDTCTL at offset 0Ch, password 5Ah written /
 * 69h read in the high byte, WDTHOLD, WDTSSEL, WDTTMSEL, WDTCNTCL, WDTIS
 * and its interval table, "a password violation causes a reset"; WDTCTL
 * is a 16-bit register: a byte read gives its low or high byte, and a byte
 * write cannot carry the password in the same access, so it is a
 * violation (TI's device description names no byte halves of it); reset
 * value 6904h (watchdog mode, SMCLK, 2^15 cycles) from TI's device
 * description of the MSP432P401R.
 *
 * Copyright (c) 2026 The korvane developers
 *
 * This work is licensed under the terms of the GNU GPL, version 2 or later.
 * See the COPYING file in the top-level directory.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "qemu/osdep.h"
#include "qemu/log.h"
#include "qemu/module.h"
#include "qemu/timer.h"
#include "hw/qdev-clock.h"
#include "hw/watchdog/msp432_wdt_a.h"
#include "migration/vmstate.h"
#include "sysemu/watchdog.h"

#define A_WDTCTL        0x0C
#define WDT_REGION_SIZE 0x400

#define WDTPW_WRITE     0x5A
#define WDTPW_READ      0x69
#define WDTCTL_IS_MASK  0x07
#define WDTCTL_CNTCL    (1u << 3)
#define WDTCTL_TMSEL    (1u << 4)
#define WDTCTL_SSEL_SHIFT 5
#define WDTCTL_HOLD     (1u << 7)
#define WDTCTL_RESET_LOW 0x04   /* WDTCTL 6904h */

static const char *const clock_names[MSP432_WDT_A_NUM_CLOCKS] = {
    "smclk", "aclk", "vloclk", "bclk",
};

/* TRM, WDTCTL.WDTIS: the interval, in clock cycles, of each code */
static const uint8_t interval_log2[8] = { 31, 27, 23, 19, 15, 13, 9, 6 };

static uint64_t wdt_interval(MSP432WDTAState *s)
{
    return 1ULL << interval_log2[s->ctl & WDTCTL_IS_MASK];
}

static Clock *wdt_clock(MSP432WDTAState *s)
{
    return s->clk[(s->ctl >> WDTCTL_SSEL_SHIFT) & 3];
}

static void wdt_chip_reset(const char *why)
{
    qemu_log_mask(LOG_GUEST_ERROR, "msp432-wdt-a: %s: the chip resets\n",
                  why);
    watchdog_perform_action();
}

static void wdt_expired(void *opaque)
{
    MSP432WDTAState *s = MSP432_WDT_A(opaque);

    wdt_chip_reset(s->ctl & WDTCTL_TMSEL ? "interval timer expired"
                                         : "watchdog interval expired");
}

/* Applies s->ctl to the counter; inside a ptimer transaction */
static void wdt_apply(MSP432WDTAState *s, bool clear)
{
    uint64_t limit = wdt_interval(s);
    uint64_t left = ptimer_get_count(s->timer);
    uint64_t done = ptimer_get_limit(s->timer) - left;

    ptimer_stop(s->timer);
    ptimer_set_period_from_clock(s->timer, wdt_clock(s), 1);
    ptimer_set_limit(s->timer, limit, 0);
    /*
     * The counter counts up from 0 and the interval ends when it reaches
     * 2^WDTIS. A new interval without CNTCL keeps the count (the TRM tells
     * software to clear the counter with any change of interval).
     */
    if (clear) {
        ptimer_set_count(s->timer, limit);
    } else {
        ptimer_set_count(s->timer, done < limit ? limit - done : 1);
    }
    /* TRM, WDTCTL.WDTHOLD: the counter stops and keeps its value */
    if (!(s->ctl & WDTCTL_HOLD) && clock_get(wdt_clock(s))) {
        ptimer_run(s->timer, 1);
    }
}

static uint64_t wdt_read(void *opaque, hwaddr addr, unsigned size)
{
    MSP432WDTAState *s = MSP432_WDT_A(opaque);
    uint16_t value = (WDTPW_READ << 8) | s->ctl;

    if ((addr & ~1) != A_WDTCTL) {
        qemu_log_mask(LOG_UNIMP, "msp432-wdt-a: read of offset 0x%"
                      HWADDR_PRIx " (only WDTCTL at 0x0C exists)\n", addr);
        return 0;
    }
    return size == 1 ? (value >> ((addr & 1) * 8)) & 0xFF : value;
}

static void wdt_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    MSP432WDTAState *s = MSP432_WDT_A(opaque);
    uint8_t low = value & 0xFF;

    if ((addr & ~1) != A_WDTCTL) {
        qemu_log_mask(LOG_UNIMP, "msp432-wdt-a: write of offset 0x%"
                      HWADDR_PRIx " (only WDTCTL at 0x0C exists)\n", addr);
        return;
    }
    if (size == 1) {
        char why[80];

        snprintf(why, sizeof(why), "byte write of 0x%02x to WDTCTL%s "
                 "(no password)", (unsigned)(value & 0xFF),
                 addr & 1 ? "'s high byte" : "");
        wdt_chip_reset(why);
        return;
    }
    /* TRM: any write to WDTCTL without the password is a violation */
    if (((value >> 8) & 0xFF) != WDTPW_WRITE) {
        char why[80];

        snprintf(why, sizeof(why), "WDTCTL written as 0x%04x without the "
                 "password", (unsigned)(value & 0xFFFF));
        wdt_chip_reset(why);
        return;
    }
    if (low & WDTCTL_TMSEL) {
        qemu_log_mask(LOG_UNIMP, "msp432-wdt-a: interval timer mode is not "
                      "modelled; its expiry resets the chip here\n");
    }
    ptimer_transaction_begin(s->timer);
    s->ctl = low & ~WDTCTL_CNTCL;
    wdt_apply(s, low & WDTCTL_CNTCL);
    ptimer_transaction_commit(s->timer);
}

static const MemoryRegionOps wdt_ops = {
    .read = wdt_read,
    .write = wdt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    /* TRM: WDTCTL is a 16-bit register; byte reads and writes reach it */
    .valid.min_access_size = 1,
    .valid.max_access_size = 2,
    .impl.min_access_size = 1,
    .impl.max_access_size = 2,
};

static void wdt_clock_update(void *opaque, ClockEvent event)
{
    MSP432WDTAState *s = MSP432_WDT_A(opaque);

    ptimer_transaction_begin(s->timer);
    wdt_apply(s, false);
    ptimer_transaction_commit(s->timer);
}

static void wdt_reset(DeviceState *dev)
{
    MSP432WDTAState *s = MSP432_WDT_A(dev);

    ptimer_transaction_begin(s->timer);
    s->ctl = WDTCTL_RESET_LOW;
    wdt_apply(s, true);
    ptimer_transaction_commit(s->timer);
}

static void wdt_init(Object *obj)
{
    MSP432WDTAState *s = MSP432_WDT_A(obj);
    int i;

    memory_region_init_io(&s->iomem, obj, &wdt_ops, s, "msp432-wdt-a",
                          WDT_REGION_SIZE);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &s->iomem);
    for (i = 0; i < MSP432_WDT_A_NUM_CLOCKS; i++) {
        s->clk[i] = qdev_init_clock_in(DEVICE(obj), clock_names[i],
                                       wdt_clock_update, s, ClockUpdate);
    }
}

static void wdt_realize(DeviceState *dev, Error **errp)
{
    MSP432WDTAState *s = MSP432_WDT_A(dev);

    s->timer = ptimer_init(wdt_expired, s,
                           PTIMER_POLICY_NO_IMMEDIATE_TRIGGER |
                           PTIMER_POLICY_NO_IMMEDIATE_RELOAD |
                           PTIMER_POLICY_NO_COUNTER_ROUND_DOWN);
}

static const VMStateDescription vmstate_msp432_wdt_a = {
    .name = "msp432-wdt-a",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = (VMStateField[]) {
        VMSTATE_PTIMER(timer, MSP432WDTAState),
        VMSTATE_UINT8(ctl, MSP432WDTAState),
        VMSTATE_END_OF_LIST()
    }
};

static void wdt_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = wdt_realize;
    dc->reset = wdt_reset;
    dc->vmsd = &vmstate_msp432_wdt_a;
}

static const TypeInfo wdt_info = {
    .name = TYPE_MSP432_WDT_A,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(MSP432WDTAState),
    .instance_init = wdt_init,
    .class_init = wdt_class_init,
};

static void wdt_register_types(void)
{
    type_register_static(&wdt_info);
}

type_init(wdt_register_types)
