/*
 * MSP432P401R clock system (CS)
 *
 * The oscillators and the dividers that make MCLK (the CPU clock and
 * SysTick's clock), HSMCLK, SMCLK (the eUSCI baud clock and WDT_A's reset
 * clock), ACLK, BCLK and VLOCLK out of CSCTL0 and CSCTL1.
 *
 * Sources: MSP432P4xx Technical Reference Manual (SLAU356), chapter "Clock
 * System (CS)": register map, CSKEY, CSCTL0 and CSCTL1 fields, source and
 * divider codes; the MSP432P401R datasheet (SLAS826) for the typical
 * oscillator frequencies (REFO 32768 Hz, VLO 9.4 kHz, MODOSC 25 MHz);
 * reset values (CSCTL0 0001_0000h, CSCTL1 0033h) from TI's device
 * description of the MSP432P401R; the DCO centre frequency of each
 * DCORSEL range from TI's SystemInit.
 *
 * CSSTAT reports the oscillators in use and every clock on and ready: the
 * model has no start-up times, so a clock is ready as soon as it is
 * chosen. TI's driver library polls those bits through bytes of the
 * bit-band alias, so the registers take byte and halfword accesses as well
 * as words (a narrower write changes only its bytes).
 *
 * Not modelled: DCO tuning (DCOTUNE, DCORES), the crystals, clock
 * requests and fault flags (CSCTL2/3, CSCLKEN, CSIE/IFG), and the VCORE
 * limits on MCLK (PCM is not modelled).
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
#include "hw/qdev-clock.h"
#include "hw/misc/msp432_cs.h"
#include "migration/vmstate.h"

/* TRM, CS register map: all registers 32-bit */
#define A_CSKEY     0x00
#define A_CSCTL0    0x04
#define A_CSCTL1    0x08
#define A_CSSTAT    0x34
#define CS_REGION_SIZE 0x400

/* TRM, CSKEY: 695Ah unlocks, any other value locks; reads A596h */
#define CSKEY_UNLOCK    0x695A
#define CSKEY_READBACK  0xA596

/* TRM, CSCTL0: DCOTUNE 9:0, DCORSEL 18:16, DCORES 22, DCOEN 23 */
#define CSCTL0_DCOTUNE_MASK 0x000003FF
#define CSCTL0_DCORSEL_SHIFT 16
#define CSCTL0_DCORES   (1u << 22)
#define CSCTL0_WRITABLE 0x00C703FF
#define CSCTL0_RESET    0x00010000   /* DCORSEL 1: 3 MHz */

/*
 * TRM, CSCTL1: SELM 2:0, SELS 6:4, SELA 10:8, SELB 12, DIVM 18:16,
 * DIVHS 22:20, DIVA 26:24, DIVS 30:28
 */
#define CSCTL1_WRITABLE 0x77771777
#define CSCTL1_RESET    0x00000033   /* MCLK, HSMCLK, SMCLK = DCO / 1 */

/* Datasheet, typical oscillator frequencies */
#define REFO_HZ     32768u
#define VLO_HZ      9400u
#define MODOSC_HZ   25000000u

/* TRM, CSCTL0.DCORSEL: the nominal centre frequency of each range */
static const uint32_t dco_hz[] = {
    1500000, 3000000, 6000000, 12000000, 24000000, 48000000,
};

enum {
    SRC_LFXT = 0, SRC_VLO = 1, SRC_REFO = 2, SRC_DCO = 3,
    SRC_MODOSC = 4, SRC_HFXT = 5,
};

static uint32_t cs_dco_hz(MSP432CSState *s)
{
    unsigned rsel = (s->ctl0 >> CSCTL0_DCORSEL_SHIFT) & 7;

    if (rsel >= ARRAY_SIZE(dco_hz)) {
        qemu_log_mask(LOG_GUEST_ERROR,
                      "msp432-cs: CSCTL0.DCORSEL %u is reserved\n", rsel);
        rsel = ARRAY_SIZE(dco_hz) - 1;
    }
    return dco_hz[rsel];
}

/*
 * TRM, CSCTL1.SELx codes. The crystals are never started in this model
 * (their PJ pins and CSCTL2 are not modelled), so LFXT reads as REFO and
 * HFXT as the DCO: the sources TI's device header names for these codes
 * when the crystal is absent.
 */
static uint32_t cs_source_hz(MSP432CSState *s, unsigned sel, const char *field)
{
    switch (sel) {
    case SRC_LFXT:
    case SRC_REFO:
        return REFO_HZ;
    case SRC_VLO:
        return VLO_HZ;
    case SRC_DCO:
    case SRC_HFXT:
        return cs_dco_hz(s);
    case SRC_MODOSC:
        return MODOSC_HZ;
    default:
        qemu_log_mask(LOG_GUEST_ERROR,
                      "msp432-cs: CSCTL1.%s %u is reserved\n", field, sel);
        return cs_dco_hz(s);
    }
}

/* TRM, CSSTAT: oscillator status bits 7:0, clock status 23:16, ready 28:24 */
#define CSSTAT_DCO_ON       (1u << 0)
#define CSSTAT_DCOBIAS_ON   (1u << 1)
#define CSSTAT_MODOSC_ON    (1u << 4)
#define CSSTAT_VLO_ON       (1u << 5)
#define CSSTAT_REFO_ON      (1u << 7)
#define CSSTAT_CLOCKS_ON    (0xFu << 16)   /* ACLK, MCLK, HSMCLK, SMCLK */
#define CSSTAT_VLOCLK_ON    (1u << 21)
#define CSSTAT_REFOCLK_ON   (1u << 23)
#define CSSTAT_READY        (0x1Fu << 24)  /* ACLK, MCLK, HSMCLK, SMCLK, BCLK */

static uint32_t cs_source_status(unsigned sel)
{
    switch (sel) {
    case SRC_LFXT:
    case SRC_REFO:
        return CSSTAT_REFO_ON | CSSTAT_REFOCLK_ON;
    case SRC_VLO:
        return CSSTAT_VLO_ON | CSSTAT_VLOCLK_ON;
    case SRC_MODOSC:
        return CSSTAT_MODOSC_ON;
    default:
        return CSSTAT_DCO_ON | CSSTAT_DCOBIAS_ON;
    }
}

static uint32_t field(uint32_t v, int shift)
{
    return (v >> shift) & 7;
}

static uint32_t cs_stat(MSP432CSState *s)
{
    /* BCLK always runs from REFO here (LFXT is never started) */
    return CSSTAT_CLOCKS_ON | CSSTAT_READY | cs_source_status(SRC_REFO) |
           cs_source_status(field(s->ctl1, 0)) |
           cs_source_status(field(s->ctl1, 4)) |
           cs_source_status(field(s->ctl1, 8));
}

static void cs_update_clocks(MSP432CSState *s)
{
    uint32_t c1 = s->ctl1;
    uint32_t m = cs_source_hz(s, field(c1, 0), "SELM");
    uint32_t sub = cs_source_hz(s, field(c1, 4), "SELS");
    unsigned sela = field(c1, 8);
    uint32_t a;

    /* TRM, CSCTL1.SELA: only LFXT, VLO and REFO can drive ACLK */
    if (sela > SRC_REFO) {
        qemu_log_mask(LOG_GUEST_ERROR,
                      "msp432-cs: CSCTL1.SELA %u is reserved\n", sela);
        a = REFO_HZ;
    } else {
        a = cs_source_hz(s, sela, "SELA");
    }

    /* TRM, CSCTL1.DIVx: code n divides by 2^n */
    clock_update_hz(s->mclk, m >> field(c1, 16));
    clock_update_hz(s->hsmclk, sub >> field(c1, 20));
    clock_update_hz(s->smclk, sub >> field(c1, 28));
    clock_update_hz(s->aclk, a >> field(c1, 24));
    /* TRM, CSCTL1.SELB: LFXT (here REFO, see above) or REFO */
    clock_update_hz(s->bclk, REFO_HZ);
    clock_update_hz(s->vloclk, VLO_HZ);
}

static uint32_t cs_reg_read(MSP432CSState *s, hwaddr reg, bool *known)
{
    *known = true;
    switch (reg) {
    case A_CSKEY:
        return CSKEY_READBACK;
    case A_CSCTL0:
        return s->ctl0;
    case A_CSCTL1:
        return s->ctl1;
    case A_CSSTAT:
        return cs_stat(s);
    default:
        *known = false;
        return 0;
    }
}

static uint64_t cs_read(void *opaque, hwaddr addr, unsigned size)
{
    MSP432CSState *s = MSP432_CS(opaque);
    hwaddr reg = addr & ~3;
    bool known;
    uint32_t value = cs_reg_read(s, reg, &known);

    if (!known) {
        qemu_log_mask(LOG_UNIMP, "msp432-cs: read of unmodelled register "
                      "at offset 0x%" HWADDR_PRIx "\n", addr);
        return 0;
    }
    value >>= (addr & 3) * 8;
    return size == 4 ? value : value & ((1u << (size * 8)) - 1);
}

static void cs_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    MSP432CSState *s = MSP432_CS(opaque);
    hwaddr reg = addr & ~3;
    unsigned shift = (addr & 3) * 8;
    uint32_t mask = (size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1) << shift;
    bool known;
    uint32_t value;

    /* A byte or halfword write changes those bytes and keeps the others */
    value = (cs_reg_read(s, reg, &known) & ~mask) | ((data << shift) & mask);
    if (reg == A_CSKEY) {
        s->unlocked = (value & 0xFFFF) == CSKEY_UNLOCK;
        return;
    }
    if (reg == A_CSSTAT) {
        qemu_log_mask(LOG_GUEST_ERROR, "msp432-cs: write to read-only "
                      "CSSTAT\n");
        return;
    }
    /* TRM, CSKEY: every other CS register is write-protected by the key */
    if (!s->unlocked) {
        qemu_log_mask(LOG_GUEST_ERROR, "msp432-cs: write of 0x%" PRIx64
                      " to offset 0x%" HWADDR_PRIx " while CSKEY is locked;"
                      " ignored\n", data, addr);
        return;
    }
    switch (reg) {
    case A_CSCTL0:
        s->ctl0 = value & CSCTL0_WRITABLE;
        if (s->ctl0 & (CSCTL0_DCOTUNE_MASK | CSCTL0_DCORES)) {
            qemu_log_mask(LOG_UNIMP, "msp432-cs: DCOTUNE and DCORES are not "
                          "modelled; the DCO stays at its nominal "
                          "frequency\n");
        }
        break;
    case A_CSCTL1:
        s->ctl1 = value & CSCTL1_WRITABLE;
        break;
    default:
        qemu_log_mask(LOG_UNIMP, "msp432-cs: write of 0x%" PRIx64
                      " to unmodelled register at offset 0x%" HWADDR_PRIx
                      "\n", data, addr);
        return;
    }
    cs_update_clocks(s);
}

static const MemoryRegionOps cs_ops = {
    .read = cs_read,
    .write = cs_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    /*
     * TRM: 32-bit registers. The peripheral bus takes byte and halfword
     * accesses too, which TI's driver library makes through the bit-band
     * alias.
     */
    .valid.min_access_size = 1,
    .valid.max_access_size = 4,
    .impl.min_access_size = 1,
    .impl.max_access_size = 4,
};

static void cs_reset(DeviceState *dev)
{
    MSP432CSState *s = MSP432_CS(dev);

    s->unlocked = false;
    s->ctl0 = CSCTL0_RESET;
    s->ctl1 = CSCTL1_RESET;
    cs_update_clocks(s);
}

static void cs_init(Object *obj)
{
    MSP432CSState *s = MSP432_CS(obj);
    DeviceState *dev = DEVICE(obj);

    memory_region_init_io(&s->iomem, obj, &cs_ops, s, "msp432-cs",
                          CS_REGION_SIZE);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &s->iomem);
    s->mclk = qdev_init_clock_out(dev, "mclk");
    s->hsmclk = qdev_init_clock_out(dev, "hsmclk");
    s->smclk = qdev_init_clock_out(dev, "smclk");
    s->aclk = qdev_init_clock_out(dev, "aclk");
    s->bclk = qdev_init_clock_out(dev, "bclk");
    s->vloclk = qdev_init_clock_out(dev, "vloclk");
}

static void cs_realize(DeviceState *dev, Error **errp)
{
    /* Clocks are right before the first reset, for the devices' realize */
    cs_reset(dev);
}

static int cs_post_load(void *opaque, int version_id)
{
    cs_update_clocks(MSP432_CS(opaque));
    return 0;
}

static const VMStateDescription vmstate_msp432_cs = {
    .name = "msp432-cs",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = cs_post_load,
    .fields = (VMStateField[]) {
        VMSTATE_BOOL(unlocked, MSP432CSState),
        VMSTATE_UINT32(ctl0, MSP432CSState),
        VMSTATE_UINT32(ctl1, MSP432CSState),
        VMSTATE_END_OF_LIST()
    }
};

static void cs_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = cs_realize;
    dc->reset = cs_reset;
    dc->vmsd = &vmstate_msp432_cs;
}

static const TypeInfo cs_info = {
    .name = TYPE_MSP432_CS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(MSP432CSState),
    .instance_init = cs_init,
    .class_init = cs_class_init,
};

static void cs_register_types(void)
{
    type_register_static(&cs_info);
}

type_init(cs_register_types)
