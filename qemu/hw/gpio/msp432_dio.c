/*
 * MSP432P401R digital I/O ports P1 to P10
 *
 * The port registers, the function select that hands a pin to a module,
 * the output levels, and the interrupt registers of every port; P1 to P6
 * reach the NVIC.
 *
 * Sources: MSP432P4xx Technical Reference Manual (SLAU356), chapter
 * "Digital I/O": register map (ports paired in 20h-byte blocks, the odd
 * port at the even address), PxSEL1:PxSEL0 function select (00 GPIO,
 * 01 primary, 10 secondary, 11 tertiary), PxSELC, PxREN with PxOUT
 * choosing the pull, PxIV ("any access, read or write, of the lower byte
 * of the PxIV register, either word or byte access, automatically resets
 * the highest pending interrupt flag"); TI's device description, which
 * gives P7 to P10 the same interrupt registers as P1 to P6; the
 * MSP432P401R datasheet (SLAS826), whose interrupt table has port
 * interrupts for P1 to P6 only.
 *
 * Not modelled: external input levels (no pin is ever driven from
 * outside, so PxIN shows the port's own output or pull), PJ, and the
 * interrupt edge detection that would follow from it.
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
#include "hw/irq.h"
#include "hw/gpio/msp432_dio.h"
#include "migration/vmstate.h"

#define DIO_REGION_SIZE 0x400
#define DIO_BLOCK_SIZE  0x20
/* Offsets inside a port pair's block, for the odd port (P1, P3, ...) */
#define R_IN    0x00
#define R_OUT   0x02
#define R_DIR   0x04
#define R_REN   0x06
#define R_DS    0x08
#define R_SEL0  0x0A
#define R_SEL1  0x0C
#define R_IV_ODD 0x0E   /* 16-bit; the even port's IV is at 1Eh */
#define R_SELC  0x16
#define R_IES   0x18
#define R_IE    0x1A
#define R_IFG   0x1C
#define R_IV_EVEN 0x1E

static uint8_t dio_in(MSP432DIOPort *p)
{
    /*
     * Nothing outside drives a pin: an output reads back its own level,
     * an input with its resistor on reads the pull (PxOUT), a floating
     * input reads 0.
     */
    return (p->dir & p->out) | (~p->dir & p->ren & p->out);
}

static void dio_update(MSP432DIOState *s)
{
    int i, b;

    /* P7 to P10 flag and enable as the others do but have no NVIC line */
    for (i = 0; i < MSP432_DIO_NUM_IRQ_PORTS; i++) {
        qemu_set_irq(s->irq[i], (s->port[i].ie & s->port[i].ifg) != 0);
    }
    for (i = 0; i < MSP432_DIO_NUM_PORTS; i++) {
        MSP432DIOPort *p = &s->port[i];
        uint8_t gpio = ~p->sel0 & ~p->sel1;
        uint8_t level = gpio & p->dir & p->out;
        uint8_t primary = p->sel0 & ~p->sel1;

        for (b = 0; b < 8; b++) {
            uint8_t m = 1u << b;

            if (!s->lines_valid || ((level ^ s->level_sent[i]) & m)) {
                qemu_set_irq(s->level[i * 8 + b], !!(level & m));
            }
            if (!s->lines_valid || ((primary ^ s->primary_sent[i]) & m)) {
                qemu_set_irq(s->primary[i * 8 + b], !!(primary & m));
            }
        }
        s->level_sent[i] = level;
        s->primary_sent[i] = primary;
    }
    s->lines_valid = true;
}

/* TRM, PxIV: 0 none, else 2 * (n + 1) for the lowest flagged pin n */
static uint8_t dio_iv(MSP432DIOState *s, int port, bool clear)
{
    MSP432DIOPort *p = &s->port[port];
    uint8_t pending = p->ifg & p->ie;
    int n;

    if (!pending) {
        return 0;
    }
    n = ctz32(pending);
    if (clear) {
        p->ifg &= ~(1u << n);
        dio_update(s);
    }
    return 2 * (n + 1);
}

static bool dio_decode(hwaddr addr, int *port, hwaddr *reg)
{
    hwaddr block = addr / DIO_BLOCK_SIZE;
    hwaddr off = addr % DIO_BLOCK_SIZE;

    if (block >= MSP432_DIO_NUM_PORTS / 2) {
        return false;
    }
    if (off == R_IV_ODD || off == R_IV_ODD + 1) {
        *port = block * 2;
        *reg = off;
        return true;
    }
    if (off == R_IV_EVEN || off == R_IV_EVEN + 1) {
        *port = block * 2 + 1;
        *reg = off;
        return true;
    }
    *port = block * 2 + (off & 1);
    *reg = off & ~1;
    return true;
}

static uint8_t *dio_reg(MSP432DIOPort *p, hwaddr reg)
{
    switch (reg) {
    case R_OUT:  return &p->out;
    case R_DIR:  return &p->dir;
    case R_REN:  return &p->ren;
    case R_DS:   return &p->ds;
    case R_SEL0: return &p->sel0;
    case R_SEL1: return &p->sel1;
    case R_IES:  return &p->ies;
    case R_IE:   return &p->ie;
    case R_IFG:  return &p->ifg;
    default:     return NULL;
    }
}

static uint64_t dio_read(void *opaque, hwaddr addr, unsigned size)
{
    MSP432DIOState *s = MSP432_DIO(opaque);
    MSP432DIOPort *p;
    uint8_t *r;
    hwaddr reg;
    int port;

    if (!dio_decode(addr, &port, &reg)) {
        qemu_log_mask(LOG_UNIMP, "msp432-dio: read of offset 0x%" HWADDR_PRIx
                      " (PJ and beyond are not modelled)\n", addr);
        return 0;
    }
    p = &s->port[port];
    switch (reg) {
    case R_IN:
        return dio_in(p);
    case R_IV_ODD:
    case R_IV_EVEN:
        return dio_iv(s, port, true);
    case R_IV_ODD + 1:
    case R_IV_EVEN + 1:
        return 0;
    case R_SELC:
        qemu_log_mask(LOG_UNIMP, "msp432-dio: read of P%dSELC\n", port + 1);
        return 0;
    }
    r = dio_reg(p, reg);
    if (!r) {
        qemu_log_mask(LOG_GUEST_ERROR, "msp432-dio: read of reserved offset "
                      "0x%" HWADDR_PRIx "\n", addr);
        return 0;
    }
    return *r;
}

static void dio_write(void *opaque, hwaddr addr, uint64_t value,
                      unsigned size)
{
    MSP432DIOState *s = MSP432_DIO(opaque);
    MSP432DIOPort *p;
    uint8_t *r;
    hwaddr reg;
    int port;

    if (!dio_decode(addr, &port, &reg)) {
        qemu_log_mask(LOG_UNIMP, "msp432-dio: write of offset 0x%"
                      HWADDR_PRIx " (PJ and beyond are not modelled)\n", addr);
        return;
    }
    p = &s->port[port];
    switch (reg) {
    case R_IN:
        qemu_log_mask(LOG_GUEST_ERROR, "msp432-dio: write to read-only "
                      "P%dIN\n", port + 1);
        return;
    case R_IV_ODD:
    case R_IV_EVEN:
        /* A write of the low byte clears as a read does; nothing is kept */
        dio_iv(s, port, true);
        return;
    case R_IV_ODD + 1:
    case R_IV_EVEN + 1:
        return;
    case R_SELC:
        /* TRM, PxSELC: a 1 complements both SEL0 and SEL1 of that pin */
        p->sel0 ^= value;
        p->sel1 ^= value;
        dio_update(s);
        return;
    }
    r = dio_reg(p, reg);
    if (!r) {
        qemu_log_mask(LOG_GUEST_ERROR, "msp432-dio: write to reserved offset "
                      "0x%" HWADDR_PRIx "\n", addr);
        return;
    }
    *r = value;
    dio_update(s);
}

static const MemoryRegionOps dio_ops = {
    .read = dio_read,
    .write = dio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    /*
     * TRM: byte registers; a halfword access reaches both ports of a pair
     * (PA = P1 and P2, ...), and PxIV is a halfword.
     */
    .impl.min_access_size = 1,
    .impl.max_access_size = 1,
    .valid.min_access_size = 1,
    .valid.max_access_size = 2,
};

static void dio_reset(DeviceState *dev)
{
    MSP432DIOState *s = MSP432_DIO(dev);

    /* TRM, Digital I/O: every register resets to 0 (all pins GPIO inputs) */
    memset(s->port, 0, sizeof(s->port));
    dio_update(s);
}

static void dio_init(Object *obj)
{
    MSP432DIOState *s = MSP432_DIO(obj);
    int i;

    memory_region_init_io(&s->iomem, obj, &dio_ops, s, "msp432-dio",
                          DIO_REGION_SIZE);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &s->iomem);
    for (i = 0; i < MSP432_DIO_NUM_IRQ_PORTS; i++) {
        sysbus_init_irq(SYS_BUS_DEVICE(obj), &s->irq[i]);
    }
    qdev_init_gpio_out_named(DEVICE(obj), s->level, MSP432_DIO_LEVEL,
                             MSP432_DIO_NUM_PINS);
    qdev_init_gpio_out_named(DEVICE(obj), s->primary, MSP432_DIO_PRIMARY,
                             MSP432_DIO_NUM_PINS);
}

static int dio_post_load(void *opaque, int version_id)
{
    MSP432DIOState *s = MSP432_DIO(opaque);

    s->lines_valid = false;
    dio_update(s);
    return 0;
}

static const VMStateDescription vmstate_msp432_dio_port = {
    .name = "msp432-dio-port",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = (VMStateField[]) {
        VMSTATE_UINT8(out, MSP432DIOPort),
        VMSTATE_UINT8(dir, MSP432DIOPort),
        VMSTATE_UINT8(ren, MSP432DIOPort),
        VMSTATE_UINT8(ds, MSP432DIOPort),
        VMSTATE_UINT8(sel0, MSP432DIOPort),
        VMSTATE_UINT8(sel1, MSP432DIOPort),
        VMSTATE_UINT8(ies, MSP432DIOPort),
        VMSTATE_UINT8(ie, MSP432DIOPort),
        VMSTATE_UINT8(ifg, MSP432DIOPort),
        VMSTATE_END_OF_LIST()
    }
};

static const VMStateDescription vmstate_msp432_dio = {
    .name = "msp432-dio",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = dio_post_load,
    .fields = (VMStateField[]) {
        VMSTATE_STRUCT_ARRAY(port, MSP432DIOState, MSP432_DIO_NUM_PORTS, 1,
                             vmstate_msp432_dio_port, MSP432DIOPort),
        VMSTATE_END_OF_LIST()
    }
};

static void dio_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->reset = dio_reset;
    dc->vmsd = &vmstate_msp432_dio;
}

static const TypeInfo dio_info = {
    .name = TYPE_MSP432_DIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(MSP432DIOState),
    .instance_init = dio_init,
    .class_init = dio_class_init,
};

static void dio_register_types(void)
{
    type_register_static(&dio_info);
}

type_init(dio_register_types)
