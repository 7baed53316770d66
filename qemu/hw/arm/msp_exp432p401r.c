/*
 * TI MSP-EXP432P401R LaunchPad
 *
 * The MSP432P401R with what the board puts around it: the back-channel
 * UART (eUSCI_A0) on -serial 0, eUSCI_A2 on -serial 1, and the green LED
 * of LED2 on P2.1, reported to a chardev with id "led" as one line per
 * change: "<virtual seconds, 6 decimals> led on|off".
 *
 * Sources: MSP-EXP432P401R user's guide (SLAU597): LED2 green on P2.1,
 * active high; the XDS110 application UART wired to P1.2/P1.3 (eUSCI_A0).
 *
 * Machine property "stop-after" (virtual seconds, decimals allowed): at
 * that virtual time QEMU shuts down as if the guest had asked, exiting 0,
 * so that a test run ends at a known point of firmware time.
 *
 * Copyright (c) 2026 The korvane developers
 *
 * This work is licensed under the terms of the GNU GPL, version 2 or later.
 * See the COPYING file in the top-level directory.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "qemu/osdep.h"
#include "qemu/cutils.h"
#include "qemu/timer.h"
#include "qapi/error.h"
#include "chardev/char.h"
#include "chardev/char-fe.h"
#include "hw/boards.h"
#include "hw/irq.h"
#include "hw/arm/boot.h"
#include "hw/arm/msp432p401r_soc.h"
#include "qom/object.h"
#include "sysemu/runstate.h"

#define TYPE_MSP_EXP432P401R_MACHINE MACHINE_TYPE_NAME("msp-exp432p401r")
OBJECT_DECLARE_SIMPLE_TYPE(MSPExp432State, MSP_EXP432P401R_MACHINE)

#define LED_CHARDEV_ID "led"

struct MSPExp432State {
    MachineState parent_obj;

    MSP432P401RState soc;
    CharBackend led;
    bool led_on;
    QEMUTimer *stop_timer;
    int64_t stop_after_ns;     /* -1: run until stopped */
};

static void led_set(void *opaque, int n, int level)
{
    MSPExp432State *m = MSP_EXP432P401R_MACHINE(opaque);
    int64_t ns = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
    char line[64];
    int len;

    if (!!level == m->led_on) {
        return;
    }
    m->led_on = level;
    len = snprintf(line, sizeof(line), "%" PRId64 ".%06" PRId64 " led %s\n",
                   (int64_t)(ns / NANOSECONDS_PER_SECOND),
                   (int64_t)(ns % NANOSECONDS_PER_SECOND / 1000),
                   m->led_on ? "on" : "off");
    qemu_chr_fe_write_all(&m->led, (const uint8_t *)line, len);
}

static void stop_after_expired(void *opaque)
{
    qemu_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
}

static void msp_exp432p401r_init(MachineState *machine)
{
    MSPExp432State *m = MSP_EXP432P401R_MACHINE(machine);
    Chardev *led = qemu_chr_find(LED_CHARDEV_ID);

    object_initialize_child(OBJECT(m), "soc", &m->soc, TYPE_MSP432P401R_SOC);
    sysbus_realize(SYS_BUS_DEVICE(&m->soc), &error_fatal);

    if (led) {
        qemu_chr_fe_init(&m->led, led, &error_fatal);
    }
    qdev_connect_gpio_out_named(DEVICE(&m->soc.dio), MSP432_DIO_LEVEL,
                                MSP432_DIO_PIN(2, 1),
                                qemu_allocate_irq(led_set, m, 0));

    if (m->stop_after_ns >= 0) {
        m->stop_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, stop_after_expired,
                                     m);
        timer_mod(m->stop_timer, m->stop_after_ns);
    }

    armv7m_load_kernel(ARM_CPU(first_cpu), machine->kernel_filename,
                       MSP432P401R_FLASH_BASE, MSP432P401R_FLASH_SIZE);
}

static char *get_stop_after(Object *obj, Error **errp)
{
    MSPExp432State *m = MSP_EXP432P401R_MACHINE(obj);
    int64_t ns = m->stop_after_ns;

    if (ns < 0) {
        return g_strdup("");
    }
    return g_strdup_printf("%" PRId64 ".%09" PRId64,
                           (int64_t)(ns / NANOSECONDS_PER_SECOND),
                           (int64_t)(ns % NANOSECONDS_PER_SECOND));
}

static void set_stop_after(Object *obj, const char *value, Error **errp)
{
    MSPExp432State *m = MSP_EXP432P401R_MACHINE(obj);
    double seconds;

    if (!*value) {
        m->stop_after_ns = -1;
        return;
    }
    if (qemu_strtod_finite(value, NULL, &seconds) || seconds < 0 ||
        seconds > 1e9) {
        error_setg(errp, "stop-after wants virtual seconds, e.g. 20 or "
                   "2.5, not '%s'", value);
        return;
    }
    m->stop_after_ns = (int64_t)(seconds * NANOSECONDS_PER_SECOND + 0.5);
}

static void msp_exp432p401r_instance_init(Object *obj)
{
    MSP_EXP432P401R_MACHINE(obj)->stop_after_ns = -1;
}

static void msp_exp432p401r_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);

    mc->desc = "TI MSP-EXP432P401R LaunchPad (MSP432P401R, Cortex-M4F)";
    mc->init = msp_exp432p401r_init;
    mc->max_cpus = 1;
    object_class_property_add_str(oc, "stop-after", get_stop_after,
                                  set_stop_after);
    object_class_property_set_description(oc, "stop-after",
        "Virtual seconds after which QEMU exits with status 0");
}

static const TypeInfo msp_exp432p401r_info = {
    .name = TYPE_MSP_EXP432P401R_MACHINE,
    .parent = TYPE_MACHINE,
    .instance_size = sizeof(MSPExp432State),
    .instance_init = msp_exp432p401r_instance_init,
    .class_init = msp_exp432p401r_class_init,
};

static void msp_exp432p401r_register_types(void)
{
    type_register_static(&msp_exp432p401r_info);
}

type_init(msp_exp432p401r_register_types)
