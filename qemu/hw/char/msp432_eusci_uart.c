/*
 * MSP432P401R eUSCI_A in UART mode
 *
 * The registers, the TX double buffer, reception with overrun, the
 * interrupt vector and the character time that BRW, MCTLW and the chosen
 * clock give, which paces both directions on the chardev.
 *
 * Sources: MSP432P4xx Technical Reference Manual (SLAU356), chapter
 * "eUSCI_A UART Mode": register map (all 16-bit), UCSWRST and what setting
 * it resets, UCTXIFG and the transmit shift register, UCRXIFG, UCOE ("set
 * when a character is transferred into UCAxRXBUF before the previous
 * character was read; the previous character is overwritten"), reading
 * UCAxRXBUF clears UCRXIFG and the error flags, UCAxIV ("the highest
 * priority enabled interrupt ... any access resets the flag it reports"),
 * baud-rate generation in low-frequency and oversampling mode (UCBRx,
 * UCBRFx, the UCBRSx pattern applied bit by bit); reset values (CTLW0
 * 0001h, IFG 0002h) from TI's device description of the MSP432P401R.
 *
 * Not modelled: UCLK, break, parity and framing errors (a chardev byte is
 * always a good character), address/idle-line and automatic baud modes,
 * IrDA, loopback.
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
#include "qapi/error.h"
#include "hw/irq.h"
#include "hw/qdev-clock.h"
#include "hw/qdev-properties.h"
#include "hw/qdev-properties-system.h"
#include "hw/char/msp432_eusci_uart.h"
#include "migration/vmstate.h"

#define A_CTLW0 0x00
#define A_CTLW1 0x02
#define A_BRW   0x06
#define A_MCTLW 0x08
#define A_STATW 0x0A
#define A_RXBUF 0x0C
#define A_TXBUF 0x0E
#define A_ABCTL 0x10
#define A_IRCTL 0x12
#define A_IE    0x1A
#define A_IFG   0x1C
#define A_IV    0x1E
#define EUSCI_REGION_SIZE 0x20

/* UCAxCTLW0 */
#define UCSWRST     (1u << 0)
#define UCTXBRK     (1u << 1)
#define UCTXADDR    (1u << 2)
#define UCDORM      (1u << 3)
#define UCSSEL_SHIFT 6
#define UCSYNC      (1u << 8)
#define UCMODE_MASK (3u << 9)
#define UCSPB       (1u << 11)
#define UC7BIT      (1u << 12)
#define UCMSB       (1u << 13)
#define UCPEN       (1u << 15)
/* The bits software changes while the module runs */
#define CTLW0_RUNTIME_BITS (UCSWRST | UCTXBRK | UCTXADDR | UCDORM)

/* UCAxMCTLW */
#define UCOS16      (1u << 0)
#define UCBRF_SHIFT 4
#define UCBRS_SHIFT 8

/* UCAxSTATW */
#define UCBUSY      (1u << 0)
#define UCRXERR     (1u << 2)
#define UCBRK       (1u << 3)
#define UCPE        (1u << 4)
#define UCOE        (1u << 5)
#define UCFE        (1u << 6)
#define UCLISTEN    (1u << 7)
#define STATW_ERRORS (UCRXERR | UCBRK | UCPE | UCOE | UCFE)
#define STATW_WRITABLE 0x00FE

/* UCAxIE and UCAxIFG share bit positions */
#define UCRXIFG     (1u << 0)
#define UCTXIFG     (1u << 1)
#define UCSTTIFG    (1u << 2)
#define UCTXCPTIFG  (1u << 3)
#define IFG_MASK    0x000F

/* How far the programmed rate may be from the peer's before we say so */
#define RATE_TOLERANCE 0.02

static bool held(MSP432EUSCIUARTState *s)
{
    return s->ctlw0 & UCSWRST;
}

static void eusci_update_irq(MSP432EUSCIUARTState *s)
{
    qemu_set_irq(s->irq, (s->ifg & s->ie & IFG_MASK) != 0);
}

static Clock *eusci_brclk(MSP432EUSCIUARTState *s)
{
    /* TRM, UCSSELx: 0 UCLK, 1 ACLK, 2 and 3 SMCLK */
    switch ((s->ctlw0 >> UCSSEL_SHIFT) & 3) {
    case 1:
        return s->aclk;
    case 2:
    case 3:
        return s->smclk;
    default:
        return NULL;
    }
}

static int eusci_char_bits(MSP432EUSCIUARTState *s)
{
    /* Start bit, data, parity, stop bits */
    return 1 + (s->ctlw0 & UC7BIT ? 7 : 8) + (s->ctlw0 & UCPEN ? 1 : 0) +
           (s->ctlw0 & UCSPB ? 2 : 1);
}

/*
 * TRM, baud-rate generation: a bit lasts UCBRx BRCLK cycles (low-frequency
 * mode) or 16 * UCBRx + UCBRFx (oversampling, UCOS16 = 1), and bit i of
 * the character one cycle more when bit (i mod 8) of UCBRSx is set.
 */
static uint64_t eusci_char_cycles(MSP432EUSCIUARTState *s)
{
    int bits = eusci_char_bits(s);
    uint32_t ucbr = MAX(s->brw, 1);
    uint32_t ucbrf = (s->mctlw >> UCBRF_SHIFT) & 0xF;
    uint32_t ucbrs = (s->mctlw >> UCBRS_SHIFT) & 0xFF;
    uint64_t bit = s->mctlw & UCOS16 ? 16 * ucbr + ucbrf : ucbr;
    uint64_t cycles = 0;
    int i;

    for (i = 0; i < bits; i++) {
        cycles += bit + ((ucbrs >> (i % 8)) & 1);
    }
    return cycles;
}

static uint64_t eusci_char_ns(MSP432EUSCIUARTState *s)
{
    Clock *clk = eusci_brclk(s);

    if (!clk || !clock_is_enabled(clk)) {
        return 0;
    }
    return clock_ticks_to_ns(clk, eusci_char_cycles(s));
}

/* Says once per rate when the programmed rate is not the peer's */
static void eusci_check_rate(MSP432EUSCIUARTState *s)
{
    Clock *clk = eusci_brclk(s);
    double rate, off;
    uint64_t mbaud;

    if (held(s)) {
        return;
    }
    if (!clk) {
        qemu_log_mask(LOG_UNIMP, "%s: UCSSEL selects UCLK, which is not "
                      "modelled\n", s->label);
        return;
    }
    if (!clock_is_enabled(clk)) {
        qemu_log_mask(LOG_GUEST_ERROR, "%s: released with its baud clock "
                      "stopped\n", s->label);
        return;
    }
    if (s->brw == 0) {
        qemu_log_mask(LOG_GUEST_ERROR, "%s: released with UCAxBRW = 0\n",
                      s->label);
    }
    rate = (double)clock_get_hz(clk) * eusci_char_bits(s) /
           eusci_char_cycles(s);
    mbaud = (uint64_t)(rate * 1000.0);
    off = (rate - s->peer_baud) / s->peer_baud;
    if (off <= RATE_TOLERANCE && off >= -RATE_TOLERANCE) {
        s->rate_reported = 0;
        return;
    }
    if (mbaud == s->rate_reported) {
        return;
    }
    s->rate_reported = mbaud;
    qemu_log_mask(LOG_GUEST_ERROR, "%s: programmed rate %.1f baud (BRW %u, "
                  "MCTLW 0x%04x, BRCLK %u Hz) is %+.1f%% from the line's %u "
                  "baud\n", s->label, rate, s->brw, s->mctlw,
                  clock_get_hz(clk), off * 100.0, s->peer_baud);
}

static void eusci_check_mode(MSP432EUSCIUARTState *s)
{
    if (s->ctlw0 & UCSYNC) {
        qemu_log_mask(LOG_UNIMP, "%s: synchronous (SPI) mode is not "
                      "modelled\n", s->label);
    }
    if (s->ctlw0 & (UCMODE_MASK | UCMSB)) {
        qemu_log_mask(LOG_UNIMP, "%s: only plain UART mode, LSB first, is "
                      "modelled (CTLW0 0x%04x)\n", s->label, s->ctlw0);
    }
}

static void eusci_tx_start(MSP432EUSCIUARTState *s)
{
    /*
     * TRM: TXBUF moves to the empty shift register and UCTXIFG rises
     * again, so software can queue the next character at once.
     */
    s->tx_shift = s->txbuf;
    s->txbuf_full = false;
    s->tx_shifting = true;
    s->ifg |= UCTXIFG;
    s->ifg &= ~UCTXCPTIFG;
    timer_mod(s->tx_timer,
              qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) + eusci_char_ns(s));
}

static void eusci_tx_done(void *opaque)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);
    uint8_t ch = s->tx_shift;

    if (s->txd_routed) {
        qemu_chr_fe_write_all(&s->chr, &ch, 1);
    } else if (!s->unrouted_reported) {
        s->unrouted_reported = true;
        qemu_log_mask(LOG_GUEST_ERROR, "%s: transmits 0x%02x but its TXD pin "
                      "is not given to it (PxSEL1:PxSEL0 is not 01); nothing "
                      "reaches the line\n", s->label, ch);
    }
    s->tx_shifting = false;
    if (s->txbuf_full) {
        eusci_tx_start(s);
    } else {
        s->ifg |= UCTXCPTIFG;
    }
    eusci_update_irq(s);
}

static int eusci_can_receive(void *opaque)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    /* One character at a time, each taking the line's character time */
    return s->rx_shifting ? 0 : 1;
}

static void eusci_receive(void *opaque, const uint8_t *buf, int size)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    if (size < 1 || held(s) || !s->rxd_routed || !eusci_char_ns(s)) {
        /* A module in reset, or not on the pin, sees nothing */
        return;
    }
    s->rx_shift = buf[0];
    s->rx_shifting = true;
    s->ifg |= UCSTTIFG;
    eusci_update_irq(s);
    timer_mod(s->rx_timer,
              qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) + eusci_char_ns(s));
}

static void eusci_rx_done(void *opaque)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    /* TRM, UCOE: the unread character is overwritten */
    if (s->ifg & UCRXIFG) {
        s->statw |= UCOE | UCRXERR;
    }
    s->rxbuf = s->ctlw0 & UC7BIT ? s->rx_shift & 0x7F : s->rx_shift;
    s->ifg |= UCRXIFG;
    s->rx_shifting = false;
    eusci_update_irq(s);
    qemu_chr_fe_accept_input(&s->chr);
}

/* TRM, UCSWRST: what setting it stops and resets */
static void eusci_hold(MSP432EUSCIUARTState *s)
{
    timer_del(s->tx_timer);
    timer_del(s->rx_timer);
    s->tx_shifting = false;
    s->txbuf_full = false;
    s->rx_shifting = false;
    s->ie = 0;
    s->ifg = UCTXIFG;
    s->statw &= ~STATW_ERRORS;
    s->rate_reported = 0;
    eusci_update_irq(s);
    qemu_chr_fe_accept_input(&s->chr);
}

/* TRM, UCAxIV: 2 RXIFG, 4 TXIFG, 6 STTIFG, 8 TXCPTIFG, highest first */
static uint16_t eusci_iv(MSP432EUSCIUARTState *s)
{
    uint16_t pending = s->ifg & s->ie & IFG_MASK;
    int n;

    if (!pending) {
        return 0;
    }
    n = ctz32(pending);
    s->ifg &= ~(1u << n);
    eusci_update_irq(s);
    return 2 * (n + 1);
}

static uint64_t eusci_read(void *opaque, hwaddr addr, unsigned size)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    switch (addr) {
    case A_CTLW0:
        return s->ctlw0;
    case A_CTLW1:
        return s->ctlw1;
    case A_BRW:
        return s->brw;
    case A_MCTLW:
        return s->mctlw;
    case A_STATW:
        return s->statw | (s->tx_shifting || s->rx_shifting ? UCBUSY : 0);
    case A_RXBUF:
        /* TRM: reading RXBUF clears UCRXIFG and the receive error flags */
        s->ifg &= ~UCRXIFG;
        s->statw &= ~STATW_ERRORS;
        eusci_update_irq(s);
        return s->rxbuf;
    case A_TXBUF:
        return s->txbuf;
    case A_ABCTL:
        return s->abctl;
    case A_IRCTL:
        return s->irctl;
    case A_IE:
        return s->ie;
    case A_IFG:
        return s->ifg;
    case A_IV:
        return eusci_iv(s);
    default:
        qemu_log_mask(LOG_GUEST_ERROR, "%s: read of reserved offset 0x%"
                      HWADDR_PRIx "\n", s->label, addr);
        return 0;
    }
}

static void eusci_write_ctlw0(MSP432EUSCIUARTState *s, uint16_t value)
{
    uint16_t old = s->ctlw0;

    if (!(old & UCSWRST) && !(value & UCSWRST) &&
        ((old ^ value) & ~CTLW0_RUNTIME_BITS)) {
        qemu_log_mask(LOG_GUEST_ERROR, "%s: CTLW0 changed from 0x%04x to "
                      "0x%04x without UCSWRST holding the module\n",
                      s->label, old, value);
    }
    s->ctlw0 = value;
    if (value & UCSWRST) {
        if (!(old & UCSWRST)) {
            eusci_hold(s);
        }
        return;
    }
    if (old & UCSWRST) {
        /* Released: the settings now in force */
        eusci_check_mode(s);
        eusci_check_rate(s);
    }
}

static void eusci_write_config(MSP432EUSCIUARTState *s, uint16_t *reg,
                               uint16_t value, const char *name)
{
    if (!held(s) && *reg != value) {
        qemu_log_mask(LOG_GUEST_ERROR, "%s: %s changed to 0x%04x without "
                      "UCSWRST holding the module\n", s->label, name, value);
    }
    *reg = value;
}

static void eusci_write(void *opaque, hwaddr addr, uint64_t value,
                        unsigned size)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    switch (addr) {
    case A_CTLW0:
        eusci_write_ctlw0(s, value);
        return;
    case A_CTLW1:
        eusci_write_config(s, &s->ctlw1, value & 0x0003, "CTLW1");
        return;
    case A_BRW:
        eusci_write_config(s, &s->brw, value, "BRW");
        return;
    case A_MCTLW:
        eusci_write_config(s, &s->mctlw, value & 0xFFF1, "MCTLW");
        return;
    case A_STATW:
        s->statw = value & STATW_WRITABLE;
        if (s->statw & UCLISTEN) {
            qemu_log_mask(LOG_UNIMP, "%s: UCLISTEN loopback is not "
                          "modelled\n", s->label);
        }
        return;
    case A_RXBUF:
        qemu_log_mask(LOG_GUEST_ERROR, "%s: write to read-only RXBUF\n",
                      s->label);
        return;
    case A_TXBUF:
        if (held(s)) {
            qemu_log_mask(LOG_GUEST_ERROR, "%s: TXBUF written while UCSWRST "
                          "holds the module; ignored\n", s->label);
            return;
        }
        if (!(s->ifg & UCTXIFG)) {
            qemu_log_mask(LOG_GUEST_ERROR, "%s: TXBUF written while full "
                          "(UCTXIFG = 0); the waiting character is lost\n",
                          s->label);
        }
        s->txbuf = value & (s->ctlw0 & UC7BIT ? 0x7F : 0xFF);
        s->txbuf_full = true;
        s->ifg &= ~UCTXIFG;
        if (!s->tx_shifting) {
            eusci_tx_start(s);
        }
        eusci_update_irq(s);
        return;
    case A_ABCTL:
    case A_IRCTL:
        if (value) {
            qemu_log_mask(LOG_UNIMP, "%s: automatic baud rate and IrDA are "
                          "not modelled\n", s->label);
        }
        *(addr == A_ABCTL ? &s->abctl : &s->irctl) = value;
        return;
    case A_IE:
    case A_IFG:
        /*
         * TRM: while UCSWRST is set the module is held with its interrupt
         * enables and flags reset; software sets them after releasing it.
         */
        if (held(s)) {
            qemu_log_mask(LOG_GUEST_ERROR, "%s: %s written while UCSWRST "
                          "holds the module; ignored\n", s->label,
                          addr == A_IE ? "IE" : "IFG");
            return;
        }
        *(addr == A_IE ? &s->ie : &s->ifg) = value & IFG_MASK;
        eusci_update_irq(s);
        return;
    case A_IV:
        eusci_iv(s);
        return;
    default:
        qemu_log_mask(LOG_GUEST_ERROR, "%s: write to reserved offset 0x%"
                      HWADDR_PRIx "\n", s->label, addr);
        return;
    }
}

static const MemoryRegionOps eusci_ops = {
    .read = eusci_read,
    .write = eusci_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    /* TRM: every eUSCI_A register is 16-bit */
    .valid.min_access_size = 2,
    .valid.max_access_size = 2,
};

static void eusci_clock_update(void *opaque, ClockEvent event)
{
    /* Characters already on the line keep their time; new ones follow */
    eusci_check_rate(MSP432_EUSCI_UART(opaque));
}

static void eusci_set_rxd_routed(void *opaque, int n, int level)
{
    MSP432_EUSCI_UART(opaque)->rxd_routed = level;
}

static void eusci_set_txd_routed(void *opaque, int n, int level)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    s->txd_routed = level;
    s->unrouted_reported = false;
}

static void eusci_reset(DeviceState *dev)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(dev);

    s->ctlw0 = UCSWRST;
    s->ctlw1 = 0x0003;
    s->brw = 0;
    s->mctlw = 0;
    s->statw = 0;
    s->rxbuf = 0;
    s->txbuf = 0;
    s->abctl = 0;
    s->irctl = 0;
    eusci_hold(s);
    s->unrouted_reported = false;
}

static void eusci_init(Object *obj)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(obj);
    DeviceState *dev = DEVICE(obj);

    memory_region_init_io(&s->iomem, obj, &eusci_ops, s, TYPE_MSP432_EUSCI_UART,
                          EUSCI_REGION_SIZE);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &s->iomem);
    sysbus_init_irq(SYS_BUS_DEVICE(obj), &s->irq);
    s->smclk = qdev_init_clock_in(dev, "smclk", eusci_clock_update, s,
                                  ClockUpdate);
    s->aclk = qdev_init_clock_in(dev, "aclk", eusci_clock_update, s,
                                 ClockUpdate);
    qdev_init_gpio_in_named(dev, eusci_set_rxd_routed,
                            MSP432_EUSCI_RXD_ROUTED, 1);
    qdev_init_gpio_in_named(dev, eusci_set_txd_routed,
                            MSP432_EUSCI_TXD_ROUTED, 1);
}

static void eusci_realize(DeviceState *dev, Error **errp)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(dev);

    if (!s->label) {
        s->label = g_strdup(TYPE_MSP432_EUSCI_UART);
    }
    if (s->peer_baud == 0) {
        error_setg(errp, "%s: peer-baud must not be 0", s->label);
        return;
    }
    s->tx_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, eusci_tx_done, s);
    s->rx_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, eusci_rx_done, s);
    qemu_chr_fe_set_handlers(&s->chr, eusci_can_receive, eusci_receive,
                             NULL, NULL, s, NULL, true);
}

static Property eusci_properties[] = {
    DEFINE_PROP_CHR("chardev", MSP432EUSCIUARTState, chr),
    DEFINE_PROP_STRING("label", MSP432EUSCIUARTState, label),
    DEFINE_PROP_UINT32("peer-baud", MSP432EUSCIUARTState, peer_baud, 9600),
    DEFINE_PROP_END_OF_LIST(),
};

static const VMStateDescription vmstate_msp432_eusci_uart = {
    .name = "msp432-eusci-uart",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = (VMStateField[]) {
        VMSTATE_UINT16(ctlw0, MSP432EUSCIUARTState),
        VMSTATE_UINT16(ctlw1, MSP432EUSCIUARTState),
        VMSTATE_UINT16(brw, MSP432EUSCIUARTState),
        VMSTATE_UINT16(mctlw, MSP432EUSCIUARTState),
        VMSTATE_UINT16(statw, MSP432EUSCIUARTState),
        VMSTATE_UINT16(rxbuf, MSP432EUSCIUARTState),
        VMSTATE_UINT16(txbuf, MSP432EUSCIUARTState),
        VMSTATE_UINT16(abctl, MSP432EUSCIUARTState),
        VMSTATE_UINT16(irctl, MSP432EUSCIUARTState),
        VMSTATE_UINT16(ie, MSP432EUSCIUARTState),
        VMSTATE_UINT16(ifg, MSP432EUSCIUARTState),
        VMSTATE_BOOL(tx_shifting, MSP432EUSCIUARTState),
        VMSTATE_UINT8(tx_shift, MSP432EUSCIUARTState),
        VMSTATE_BOOL(txbuf_full, MSP432EUSCIUARTState),
        VMSTATE_BOOL(rx_shifting, MSP432EUSCIUARTState),
        VMSTATE_UINT8(rx_shift, MSP432EUSCIUARTState),
        VMSTATE_BOOL(rxd_routed, MSP432EUSCIUARTState),
        VMSTATE_BOOL(txd_routed, MSP432EUSCIUARTState),
        VMSTATE_TIMER_PTR(tx_timer, MSP432EUSCIUARTState),
        VMSTATE_TIMER_PTR(rx_timer, MSP432EUSCIUARTState),
        VMSTATE_END_OF_LIST()
    }
};

static void eusci_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = eusci_realize;
    dc->reset = eusci_reset;
    dc->vmsd = &vmstate_msp432_eusci_uart;
    device_class_set_props(dc, eusci_properties);
}

static const TypeInfo eusci_info = {
    .name = TYPE_MSP432_EUSCI_UART,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(MSP432EUSCIUARTState),
    .instance_init = eusci_init,
    .class_init = eusci_class_init,
};

static void eusci_register_types(void)
{
    type_register_static(&eusci_info);
}

type_init(eusci_register_types)
