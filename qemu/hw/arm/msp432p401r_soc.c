/*
 * TI MSP432P401R SoC: a Cortex-M4F with 256 KiB flash, 64 KiB SRAM and the
 * peripherals the model has (CS, WDT_A, digital I/O, eUSCI_A0 and A2 as
 * UARTs); every other peripheral is an unimplemented device that logs.
 *
 * Sources:
 *  - MSP432P401R datasheet (SLAS826), memory map: main flash at 0 (256 KiB),
 *    information flash at 0020_0000h (16 KiB), SRAM at 2000_0000h (64 KiB),
 *    peripherals at 4000_0000h with their bit-band alias at 4200_0000h,
 *    RSTCTL at E004_2000h and SYSCTL at E004_3000h on the private bus;
 *    interrupt table: 41 device interrupts, eUSCI_A0 = 16, eUSCI_A2 = 18,
 *    PORT1..PORT6 = 35..40; Cortex-M4F r0p1 with FPU and MPU, 3 priority
 *    bits; the 32 KiB ROM at 0200_0000h, which holds TI's driver library
 *    (its function table at 0200_0800h).
 *  - The SRAM's second address in the code zone, 0100_0000h: TI's linker
 *    scripts for this part (SRAM_CODE) and TI's ARM compiler manual
 *    (SPNU118, "ALIAS": "MSP432 ... RAM ... at 0x20000000 is internally
 *    aliased to the CODE region at 0x01000000").
 *  - P3.2/P3.3 carry UCA2RXD/UCA2TXD as their primary function: TI's
 *    examples use eUSCI_A2 there with only PxSEL0 set and no port-mapping
 *    writes. The port mapping controller itself (PMAP) is not modelled;
 *    any access to it logs as unimplemented.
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
#include "qapi/error.h"
#include "exec/address-spaces.h"
#include "hw/arm/msp432p401r_soc.h"
#include "hw/qdev-clock.h"
#include "hw/qdev-properties.h"
#include "hw/misc/unimp.h"
#include "sysemu/sysemu.h"
#include "hw/core/cpu.h"
#include "target/arm/cpu.h"

#define SRAM_CODE_BASE      0x01000000
#define ROM_BASE            0x02000000
#define ROM_SIZE            (32 * KiB)
#define INFO_FLASH_BASE     0x00200000
#define INFO_FLASH_SIZE     (16 * KiB)
#define PERIPH_BASE         0x40000000
#define PERIPH_SIZE         0x00100000
#define CS_BASE             0x40010400
#define WDT_A_BASE          0x40004800
#define DIO_BASE            0x40004C00
#define RSTCTL_BASE         0xE0042000
#define SYSCTL_BASE         0xE0043000

#define CPUID_CORTEX_M4_R0P1 0x410FC241
#define NUM_IRQ             41
#define NUM_PRIO_BITS       3
#define IRQ_PORT1           35

static const struct {
    const char *label;
    hwaddr base;
    int irq;
    int port;        /* RXD on pin 2 and TXD on pin 3 of this port */
} uart_wiring[MSP432P401R_NUM_UARTS] = {
    { "eUSCI_A0", 0x40001000, 16, 1 },   /* P1.2, P1.3: the back-channel */
    { "eUSCI_A2", 0x40001800, 18, 3 },   /* P3.2, P3.3 (PMAP default) */
};

/* Named so that -d unimp says which block an access went to */
static const struct {
    const char *name;
    hwaddr base;
    hwaddr size;
} unimplemented[] = {
    { "eUSCI_A1", 0x40001400, 0x400 },
    { "eUSCI_A3", 0x40001C00, 0x400 },
    { "PMAP",     0x40005000, 0x400 },
    { "PCM",      0x40010000, 0x400 },
    { "FLCTL",    0x40011000, 0x400 },
};

/*
 * Reserved addresses of the code and SRAM zones answer with a bus error,
 * and say so, so that a stray pointer or a stack outside SRAM shows up.
 */
static MemTxResult reserved_read(void *opaque, hwaddr addr, uint64_t *data,
                                 unsigned size, MemTxAttrs attrs)
{
    qemu_log_mask(LOG_GUEST_ERROR, "msp432p401r: %u-byte read of reserved "
                  "address 0x%08" HWADDR_PRIx "\n", size, addr);
    *data = 0;
    return MEMTX_DECODE_ERROR;
}

static MemTxResult reserved_write(void *opaque, hwaddr addr, uint64_t data,
                                  unsigned size, MemTxAttrs attrs)
{
    qemu_log_mask(LOG_GUEST_ERROR, "msp432p401r: %u-byte write of reserved "
                  "address 0x%08" HWADDR_PRIx "\n", size, addr);
    return MEMTX_DECODE_ERROR;
}

static const MemoryRegionOps reserved_ops = {
    .read_with_attrs = reserved_read,
    .write_with_attrs = reserved_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

/*
 * Flash reads as memory; writing it takes the flash controller's program
 * mode (FLCTL, not modelled), so a guest store is an error. Stores made
 * while no CPU runs are the image loader's: it zero-fills an ELF segment's
 * memory size past its file bytes at the segment's load address, which a
 * flash programmer never writes, so they are dropped.
 */
static uint64_t flash_read(void *opaque, hwaddr addr, unsigned size)
{
    /* Only reached outside ROMD mode, which the flash never leaves */
    return 0;
}

static void flash_write(void *opaque, hwaddr addr, uint64_t value,
                        unsigned size)
{
    if (current_cpu) {
        qemu_log_mask(LOG_GUEST_ERROR, "msp432p401r: %u-byte store of 0x%"
                      PRIx64 " to flash at 0x%08" HWADDR_PRIx " (flash is "
                      "programmed through FLCTL); ignored\n", size, value,
                      addr);
    }
}

static const MemoryRegionOps flash_ops = {
    .read = flash_read,
    .write = flash_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

static void msp432_unimp(MemoryRegion *into, const char *name, hwaddr base,
                         hwaddr size, int priority)
{
    DeviceState *dev = qdev_new(TYPE_UNIMPLEMENTED_DEVICE);

    qdev_prop_set_string(dev, "name", name);
    qdev_prop_set_uint64(dev, "size", size);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    memory_region_add_subregion_overlap(into, base,
        sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), 0), priority);
}

static void msp432p401r_soc_init(Object *obj)
{
    MSP432P401RState *s = MSP432P401R_SOC(obj);
    int i;

    object_initialize_child(obj, "armv7m", &s->armv7m, TYPE_ARMV7M);
    object_initialize_child(obj, "cs", &s->cs, TYPE_MSP432_CS);
    object_initialize_child(obj, "wdt", &s->wdt, TYPE_MSP432_WDT_A);
    object_initialize_child(obj, "dio", &s->dio, TYPE_MSP432_DIO);
    for (i = 0; i < MSP432P401R_NUM_UARTS; i++) {
        object_initialize_child(obj, "uart[*]", &s->uart[i],
                                TYPE_MSP432_EUSCI_UART);
    }
}

static void msp432p401r_soc_realize(DeviceState *dev_soc, Error **errp)
{
    ERRP_GUARD();
    MSP432P401RState *s = MSP432P401R_SOC(dev_soc);
    MemoryRegion *sysmem = get_system_memory();
    DeviceState *armv7m, *cs, *dio;
    SysBusDevice *sbd;
    int i;

    /* Memory */
    memory_region_init_rom_device(&s->flash, OBJECT(dev_soc), &flash_ops, s,
                                  "msp432.flash", MSP432P401R_FLASH_SIZE,
                                  errp);
    if (*errp) {
        return;
    }
    memory_region_add_subregion(sysmem, MSP432P401R_FLASH_BASE, &s->flash);
    memory_region_init_ram(&s->sram, OBJECT(dev_soc), "msp432.sram",
                           MSP432P401R_SRAM_SIZE, errp);
    if (*errp) {
        return;
    }
    memory_region_add_subregion(sysmem, MSP432P401R_SRAM_BASE, &s->sram);
    memory_region_init_alias(&s->sram_code, OBJECT(dev_soc),
                             "msp432.sram-code", &s->sram, 0,
                             MSP432P401R_SRAM_SIZE);
    memory_region_add_subregion(sysmem, SRAM_CODE_BASE, &s->sram_code);
    memory_region_init_io(&s->reserved, OBJECT(dev_soc), &reserved_ops, s,
                          "msp432.reserved", PERIPH_BASE);
    memory_region_add_subregion_overlap(sysmem, 0, &s->reserved, -2000);
    msp432_unimp(sysmem, "info-flash", INFO_FLASH_BASE, INFO_FLASH_SIZE,
                 -1000);
    /*
     * TI's ROM is part of the chip, but its contents are TI's and are not
     * shipped with this machine: a read says so (-d unimp) and gives 0,
     * rather than a bus fault the chip would not raise.
     */
    msp432_unimp(sysmem, "ROM (TI driver library; contents not provided)",
                 ROM_BASE, ROM_SIZE, -1000);

    /* Clocks first: the core and the peripherals take theirs from CS */
    cs = DEVICE(&s->cs);
    if (!sysbus_realize(SYS_BUS_DEVICE(cs), errp)) {
        return;
    }
    sysbus_mmio_map(SYS_BUS_DEVICE(cs), 0, CS_BASE);

    /* Core: SysTick counts MCLK; there is no separate reference clock */
    armv7m = DEVICE(&s->armv7m);
    qdev_prop_set_uint32(armv7m, "num-irq", NUM_IRQ);
    qdev_prop_set_uint8(armv7m, "num-prio-bits", NUM_PRIO_BITS);
    qdev_prop_set_string(armv7m, "cpu-type", ARM_CPU_TYPE_NAME("cortex-m4"));
    qdev_prop_set_bit(armv7m, "enable-bitband", true);
    qdev_connect_clock_in(armv7m, "cpuclk", qdev_get_clock_out(cs, "mclk"));
    object_property_set_link(OBJECT(&s->armv7m), "memory", OBJECT(sysmem),
                             &error_abort);
    if (!sysbus_realize(SYS_BUS_DEVICE(&s->armv7m), errp)) {
        return;
    }
    /*
     * CPUID: the MSP432P401R's core is revision r0p1 (TI's device header,
     * __CM4_REV 0x0001); QEMU's cortex-m4 says r0p0.
     */
    s->armv7m.cpu->midr = CPUID_CORTEX_M4_R0P1;
    /* RSTCTL and SYSCTL sit on the private bus, inside the core's map */
    msp432_unimp(&s->armv7m.container, "RSTCTL", RSTCTL_BASE, 0x1000, 0);
    msp432_unimp(&s->armv7m.container, "SYSCTL", SYSCTL_BASE, 0x1000, 0);

    /* Every peripheral not modelled below logs its accesses */
    msp432_unimp(sysmem, "peripherals", PERIPH_BASE, PERIPH_SIZE, -1001);
    for (i = 0; i < ARRAY_SIZE(unimplemented); i++) {
        msp432_unimp(sysmem, unimplemented[i].name, unimplemented[i].base,
                     unimplemented[i].size, -1000);
    }

    /* WDT_A, its clock chosen by WDTSSEL */
    sbd = SYS_BUS_DEVICE(&s->wdt);
    qdev_connect_clock_in(DEVICE(sbd), "smclk",
                          qdev_get_clock_out(cs, "smclk"));
    qdev_connect_clock_in(DEVICE(sbd), "aclk", qdev_get_clock_out(cs, "aclk"));
    qdev_connect_clock_in(DEVICE(sbd), "vloclk",
                          qdev_get_clock_out(cs, "vloclk"));
    qdev_connect_clock_in(DEVICE(sbd), "bclk", qdev_get_clock_out(cs, "bclk"));
    if (!sysbus_realize(sbd, errp)) {
        return;
    }
    sysbus_mmio_map(sbd, 0, WDT_A_BASE);

    /* Digital I/O, P1..P6 interrupting */
    dio = DEVICE(&s->dio);
    if (!sysbus_realize(SYS_BUS_DEVICE(dio), errp)) {
        return;
    }
    sysbus_mmio_map(SYS_BUS_DEVICE(dio), 0, DIO_BASE);
    for (i = 0; i < MSP432_DIO_NUM_IRQ_PORTS; i++) {
        sysbus_connect_irq(SYS_BUS_DEVICE(dio), i,
                           qdev_get_gpio_in(armv7m, IRQ_PORT1 + i));
    }

    /* The UARTs, reaching the line through their pins' function select */
    for (i = 0; i < MSP432P401R_NUM_UARTS; i++) {
        DeviceState *uart = DEVICE(&s->uart[i]);
        int port = uart_wiring[i].port;

        qdev_prop_set_string(uart, "label", uart_wiring[i].label);
        qdev_prop_set_chr(uart, "chardev", serial_hd(i));
        qdev_connect_clock_in(uart, "smclk", qdev_get_clock_out(cs, "smclk"));
        qdev_connect_clock_in(uart, "aclk", qdev_get_clock_out(cs, "aclk"));
        if (!sysbus_realize(SYS_BUS_DEVICE(uart), errp)) {
            return;
        }
        sysbus_mmio_map(SYS_BUS_DEVICE(uart), 0, uart_wiring[i].base);
        sysbus_connect_irq(SYS_BUS_DEVICE(uart), 0,
                           qdev_get_gpio_in(armv7m, uart_wiring[i].irq));
        qdev_connect_gpio_out_named(dio, MSP432_DIO_PRIMARY,
                                    MSP432_DIO_PIN(port, 2),
                                    qdev_get_gpio_in_named(uart,
                                        MSP432_EUSCI_RXD_ROUTED, 0));
        qdev_connect_gpio_out_named(dio, MSP432_DIO_PRIMARY,
                                    MSP432_DIO_PIN(port, 3),
                                    qdev_get_gpio_in_named(uart,
                                        MSP432_EUSCI_TXD_ROUTED, 0));
    }
}

static void msp432p401r_soc_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = msp432p401r_soc_realize;
}

static const TypeInfo msp432p401r_soc_info = {
    .name = TYPE_MSP432P401R_SOC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(MSP432P401RState),
    .instance_init = msp432p401r_soc_init,
    .class_init = msp432p401r_soc_class_init,
};

static void msp432p401r_soc_register_types(void)
{
    type_register_static(&msp432p401r_soc_info);
}

type_init(msp432p401r_soc_register_types)
