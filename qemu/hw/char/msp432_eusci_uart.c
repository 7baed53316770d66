/*
 * MSP432P401R eUSCI_A in UART mode
 *
 * The registers with their byte halves, the TX double buffer, reception
 * with overrun and line errors, the interrupt vector, and both directions
 * of the line in the chip's time: characters leave back to back at the
 * rate BRW, MCTLW and the chosen clock give, and each end of the line
 * samples the other's waveform at its own rate (msp432_uart_line.c.inc),
 * so a wrong divisor gives the bytes and framing errors it would give on
 * a real bus.
 *
 * Sources: MSP432P4xx Technical Reference Manual (SLAU356), chapter
 * "eUSCI_A UART Mode": register map (16-bit registers whose low and high
 * bytes TI's device description also names, so byte accesses are valid),
 * UCSWRST and what setting it resets, UCTXIFG and the transmit shift
 * register ("the data in UCAxTXBUF is moved to the transmit shift
 * register on the next BITCLK after the transmit shift register is
 * empty"), UCRXIFG, UCOE ("set when a character is transferred into
 * UCAxRXBUF before the previous character was read; the previous
 * character is overwritten"), UCFE and UCBRK, UCRXEIE and UCBRKIE
 * (without them an erroneous character or a break does not set UCRXIFG),
 * reading UCAxRXBUF clears UCRXIFG and the error flags, UCAxIV ("read
 * access ... resets the highest-pending interrupt condition and flag;
 * write access ... clears all pending interrupt flags"), baud-rate
 * generation in low-frequency and oversampling mode (UCBRx, UCBRFx, the
 * UCBRSx pattern applied bit by bit); reset values (CTLW0 0001h, IFG
 * 0002h) from TI's device description of the MSP432P401R.
 *
 * The far end of the chardev is taken to use the same character format at
 * the machine's "peer-baud" rate. A chardev carries no line errors: the
 * far end gets the byte it sampled even where its stop bit read 0, as a
 * Linux serial port in raw mode (INPCK off) hands it to the program.
 *
 * Not modelled: UCLK, the receive deglitch time, address/idle-line and
 * automatic baud modes, IrDA, loopback, transmitting a break.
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
#include "hw/core/cpu.h"
#include "qemu/host-sched.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/qtest.h"
#include "migration/vmstate.h"

#include "msp432_uart_line.c.inc"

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
#define UCBRKIE     (1u << 4)
#define UCRXEIE     (1u << 5)
#define UCTXBRK     (1u << 1)
#define UCTXADDR    (1u << 2)
#define UCDORM      (1u << 3)
#define UCSSEL_SHIFT 6
#define UCSYNC      (1u << 8)
#define UCMODE_MASK (3u << 9)
#define UCSPB       (1u << 11)
#define UC7BIT      (1u << 12)
#define UCMSB       (1u << 13)
#define UCPAR       (1u << 14)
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
/*
 * How long a host that keeps the guest from running may hold the line open
 * for the guest's next character (see eusci_refill_open)
 */
#define HOST_DELAY_MAX_NS (100 * SCALE_MS)
/* ... and how often it looks again meanwhile */
#define HOST_POLL_NS (250 * SCALE_US)

/*
 * How long, in the far end's character times, the far end holds its next
 * character while the chip has an unread one (see eusci_can_receive)
 */
#define RX_HOLD_CHARS 16


static bool held(MSP432EUSCIUARTState *s)
{
    return s->ctlw0 & UCSWRST;
}

static int64_t now_ns(void)
{
    return qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
}

/* Registers are accessed from the thread the guest runs on */
static void eusci_note_vcpu(MSP432EUSCIUARTState *s)
{
    if (!s->vcpu_tid && current_cpu) {
        s->vcpu_tid = qemu_get_thread_id();
    }
}

/* The guest's host thread's run time so far, or -1 */
static int64_t eusci_vcpu_cpu_ns(MSP432EUSCIUARTState *s)
{
    HostSched hs;

    if (!s->vcpu_tid || qtest_enabled() || icount_enabled() ||
        !host_sched_read(s->vcpu_tid, &hs)) {
        return -1;
    }
    return hs.on_cpu_ns;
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

static int eusci_data_bits(MSP432EUSCIUARTState *s)
{
    return s->ctlw0 & UC7BIT ? 7 : 8;
}

static int eusci_parity(MSP432EUSCIUARTState *s)
{
    if (!(s->ctlw0 & UCPEN)) {
        return UART_PARITY_NONE;
    }
    return s->ctlw0 & UCPAR ? UART_PARITY_EVEN : UART_PARITY_ODD;
}

static int eusci_stop_bits(MSP432EUSCIUARTState *s)
{
    return s->ctlw0 & UCSPB ? 2 : 1;
}

static int eusci_char_bits(MSP432EUSCIUARTState *s)
{
    /* Start bit, data, parity, stop bits */
    return 1 + eusci_data_bits(s) + (s->ctlw0 & UCPEN ? 1 : 0) +
           eusci_stop_bits(s);
}

/*
 * TRM, baud-rate generation: a bit lasts UCBRx BRCLK cycles (low-frequency
 * mode) or 16 * UCBRx + UCBRFx (oversampling, UCOS16 = 1), and bit i of
 * the character one cycle more when bit (i mod 8) of UCBRSx is set.
 */
static uint64_t eusci_bit_cycles(MSP432EUSCIUARTState *s, int i)
{
    uint32_t ucbr = MAX(s->brw, 1);
    uint32_t ucbrf = (s->mctlw >> UCBRF_SHIFT) & 0xF;
    uint32_t ucbrs = (s->mctlw >> UCBRS_SHIFT) & 0xFF;
    uint64_t bit = s->mctlw & UCOS16 ? 16 * ucbr + ucbrf : ucbr;

    return bit + ((ucbrs >> (i % 8)) & 1);
}

static uint64_t eusci_char_cycles(MSP432EUSCIUARTState *s)
{
    uint64_t cycles = 0;
    int i;

    for (i = 0; i < eusci_char_bits(s); i++) {
        cycles += eusci_bit_cycles(s, i);
    }
    return cycles;
}

/* The chip's own bit times; false while its baud clock does not run */
static bool eusci_timing(MSP432EUSCIUARTState *s, UartFrameTiming *t)
{
    Clock *clk = eusci_brclk(s);
    uint64_t cycles = 0;
    int i;

    if (!clk || !clock_is_enabled(clk)) {
        return false;
    }
    uart_timing_format(t, eusci_data_bits(s), eusci_parity(s),
                       eusci_stop_bits(s));
    for (i = 0; i < t->bits; i++) {
        cycles += eusci_bit_cycles(s, i);
        t->edge_ns[i + 1] = clock_ticks_to_ns(clk, cycles);
    }
    return true;
}

/* The far end: the same character format at the line's rate */
static void eusci_peer_timing(MSP432EUSCIUARTState *s, UartFrameTiming *t)
{
    uart_timing_uniform(t, eusci_data_bits(s), eusci_parity(s),
                        eusci_stop_bits(s), 1e9 / s->peer_baud);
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

/* ---- TXD: the chip sends, the far end samples ---- */

/*
 * Whether a TXBUF write now still follows the last character back to back.
 * On the chip software has that character's time from UCTXIFG; here the
 * guest also gets it when the host has not let it run since: the guest is
 * not asleep (WFI with no interrupt pending to wake it) and has not had
 * that long on a host CPU. A host that keeps the vCPU thread waiting for a
 * CPU would otherwise break a frame the chip sends whole.
 */
static bool eusci_refill_open(MSP432EUSCIUARTState *s)
{
    int64_t now = now_ns(), cpu_ns;
    CPUState *cpu = first_cpu;

    if (now < s->tx_refill_until_ns) {
        return true;
    }
    if (s->tx_ifg_cpu_ns < 0 || !cpu ||
        now >= s->tx_refill_until_ns + HOST_DELAY_MAX_NS) {
        return false;
    }
    /* Asleep with no interrupt to wake it: the guest has nothing to send */
    if (qatomic_read(&cpu->halted) && !cpu_has_work(cpu)) {
        return false;
    }
    cpu_ns = eusci_vcpu_cpu_ns(s);
    return cpu_ns >= 0 && cpu_ns - s->tx_ifg_cpu_ns < s->tx_char_ns;
}

static void eusci_peer_rx_arm(MSP432EUSCIUARTState *s)
{
    UartFrameTiming peer;
    double due;

    if (s->peer_rx.waiting) {
        return;
    }
    eusci_peer_timing(s, &peer);
    if (uart_rx_arm(&s->peer_rx, &s->tx_line, &peer, &due)) {
        timer_mod(s->peer_rx_timer, (int64_t)ceil(due));
    }
}

/*
 * The far end's characters go out in one write per frame. The chip sends a
 * frame back to back, but a pseudo-terminal has no line timing of its own:
 * written a character at a time, a frame is only as whole as the host runs
 * QEMU on time, and a busy host splits it by many character times where
 * the chip never would. So what the far end samples is held while the
 * transmitter goes on back to back, and handed on in one write when the
 * line falls idle; each character's time on the chip is unchanged.
 */
static void eusci_peer_flush(MSP432EUSCIUARTState *s)
{
    timer_del(s->peer_flush_timer);
    if (s->peer_out_len) {
        qemu_chr_fe_write_all(&s->chr, s->peer_out, s->peer_out_len);
        s->peer_out_len = 0;
    }
}

/* Hands the held characters on unless more of the frame is coming */
static void eusci_peer_settle(MSP432EUSCIUARTState *s)
{
    if (!s->peer_out_len) {
        return;
    }
    if (s->whole_frames) {
        /* The far end is still sampling, or the next character follows */
        if (s->peer_rx.waiting || s->tx_shifting || s->tx_waiting ||
            s->txbuf_full) {
            return;
        }
        /*
         * A TXBUF write may still follow back to back: look again when the
         * window closes, or while the host keeps the guest from running,
         * every HOST_POLL_NS
         */
        if (eusci_refill_open(s)) {
            int64_t now = now_ns();

            timer_mod(s->peer_flush_timer, now < s->tx_refill_until_ns ?
                      s->tx_refill_until_ns : now + HOST_POLL_NS);
            return;
        }
    }
    eusci_peer_flush(s);
}

static void eusci_peer_flush_due(void *opaque)
{
    eusci_peer_settle(MSP432_EUSCI_UART(opaque));
}

static void eusci_peer_rx_due(void *opaque)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);
    unsigned errors;
    uint8_t byte;

    if (uart_rx_take(&s->peer_rx, &s->tx_line, &byte, &errors)) {
        if (s->peer_out_len == sizeof(s->peer_out)) {
            eusci_peer_flush(s);
        }
        s->peer_out[s->peer_out_len++] = byte;
    }
    uart_line_forget(&s->tx_line, s->peer_rx.hunt_from_ns);
    eusci_peer_rx_arm(s);
    eusci_peer_settle(s);
}

/*
 * TXBUF moves to the shift register: the start bit goes out at start_ns
 * and UCTXIFG rises, so software can queue the next character.
 */
static void eusci_tx_shift(MSP432EUSCIUARTState *s, int64_t start_ns)
{
    UartFrameTiming t;
    int64_t char_ns;

    s->tx_shift = s->txbuf;
    s->txbuf_full = false;
    s->tx_waiting = false;
    s->ifg |= UCTXIFG;
    s->ifg &= ~UCTXCPTIFG;
    if (!eusci_timing(s, &t)) {
        /* No baud clock: the character stays in the shift register */
        s->tx_shifting = true;
        s->tx_end_ns = INT64_MAX;
        s->tx_refill_until_ns = INT64_MIN;
        s->tx_ifg_cpu_ns = -1;
        timer_del(s->tx_timer);
        /* What came before is all the far end will get for now */
        eusci_peer_flush(s);
        return;
    }
    s->tx_shifting = true;
    char_ns = llround(uart_timing_char_ns(&t));
    s->tx_char_ns = char_ns;
    s->tx_end_ns = start_ns + char_ns;
    /*
     * Software has one character time from seeing UCTXIFG to queue the
     * next character back to back. On the chip that is this character's
     * time on the line; here UCTXIFG rises when this callback runs, which
     * the host may have delayed, so the time counts from now.
     */
    s->tx_refill_until_ns = now_ns() + char_ns;
    s->tx_ifg_cpu_ns = eusci_vcpu_cpu_ns(s);
    if (s->txd_routed) {
        uart_line_send(&s->tx_line, start_ns, s->tx_shift, &t);
        eusci_peer_rx_arm(s);
    } else if (!s->unrouted_reported) {
        s->unrouted_reported = true;
        qemu_log_mask(LOG_GUEST_ERROR, "%s: transmits 0x%02x but its TXD pin "
                      "is not given to it (PxSEL1:PxSEL0 is not 01); nothing "
                      "reaches the line\n", s->label, s->tx_shift);
    }
    timer_mod(s->tx_timer, s->tx_end_ns);
}

static void eusci_tx_event(void *opaque)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    if (s->tx_waiting) {
        /* The first BITCLK after the write into an idle transmitter */
        eusci_tx_shift(s, s->tx_start_ns);
    } else if (s->tx_shifting) {
        /*
         * The stop bit is out. A waiting character follows at once: its
         * start bit begins where this character ended, however late this
         * callback runs, so a frame keeps the chip's pace.
         */
        s->tx_shifting = false;
        if (s->txbuf_full) {
            eusci_tx_shift(s, s->tx_end_ns);
        } else {
            s->ifg |= UCTXCPTIFG;
            eusci_peer_settle(s);
        }
    }
    eusci_update_irq(s);
}

/* ---- RXD: the far end sends, the chip samples ---- */

static void eusci_chip_rx_arm(MSP432EUSCIUARTState *s)
{
    UartFrameTiming t;
    double due;

    if (s->chip_rx.waiting || held(s) || !s->rxd_routed ||
        !eusci_timing(s, &t)) {
        return;
    }
    if (uart_rx_arm(&s->chip_rx, &s->rx_line, &t, &due)) {
        /* TRM, UCSTTIFG: the start bit was seen */
        s->ifg |= UCSTTIFG;
        eusci_update_irq(s);
        timer_mod(s->chip_rx_timer, (int64_t)ceil(due));
    }
}

static void eusci_chip_rx_due(void *opaque)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);
    unsigned errors;
    uint16_t flags = 0;
    uint8_t byte;
    bool rejected;

    if (!uart_rx_take(&s->chip_rx, &s->rx_line, &byte, &errors)) {
        eusci_chip_rx_arm(s);
        return;
    }
    uart_line_forget(&s->rx_line, s->chip_rx.hunt_from_ns);
    if (errors & UART_RX_FRAMING) {
        flags |= UCFE;
    }
    if (errors & UART_RX_PARITY) {
        flags |= UCPE;
    }
    if ((errors & UART_RX_BREAK) && (errors & UART_RX_FRAMING)) {
        flags |= UCBRK;
    }
    if (flags) {
        s->statw |= flags | UCRXERR;
    }
    /*
     * TRM, UCRXEIE and UCBRKIE: without them an erroneous character or a
     * break is not received; its flags stay up.
     */
    rejected = ((flags & (UCFE | UCPE)) && !(s->ctlw0 & UCRXEIE)) ||
               ((flags & UCBRK) && !(s->ctlw0 & UCBRKIE));
    if (!rejected) {
        /* TRM, UCOE: the unread character is overwritten */
        if (s->ifg & UCRXIFG) {
            s->statw |= UCOE | UCRXERR;
        }
        s->rxbuf = byte;
        s->ifg |= UCRXIFG;
        s->rx_hold_until_ns = now_ns() + RX_HOLD_CHARS * s->rx_char_ns;
        timer_mod(s->line_free_timer, MAX(s->rx_line_end_ns, s->rx_hold_until_ns));
    }
    eusci_update_irq(s);
    eusci_chip_rx_arm(s);
}

static int eusci_can_receive(void *opaque)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);
    int64_t now = now_ns();

    /* The far end sends one character at a time, each taking its time */
    if (now < s->rx_line_end_ns) {
        return 0;
    }
    /*
     * In real time the guest can be late by what the host makes it wait (a
     * CPU thread not scheduled, code translated the first time it runs),
     * which the chip never is: a far end sending on regardless would
     * overrun a firmware that keeps up on silicon. So while RXBUF holds an
     * unread character the far end waits, for at most RX_HOLD_CHARS of its
     * character times; a firmware slower than that loses characters to
     * UCOE as it would on the chip.
     */
    if ((s->ifg & UCRXIFG) && now < s->rx_hold_until_ns) {
        return 0;
    }
    return 1;
}

static void eusci_line_free(void *opaque)
{
    qemu_chr_fe_accept_input(&MSP432_EUSCI_UART(opaque)->chr);
}

static void eusci_receive(void *opaque, const uint8_t *buf, int size)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);
    UartFrameTiming peer;
    int64_t now = now_ns();
    int64_t start = now;

    if (size < 1) {
        return;
    }
    eusci_peer_timing(s, &peer);
    /*
     * A character handed over within one character time of the last one's
     * end was waiting behind it: the far end sends a frame back to back,
     * whenever the host gets round to passing it on.
     */
    if (s->rx_line_end_ns != INT64_MIN &&
        now - s->rx_line_end_ns <= (int64_t)uart_timing_char_ns(&peer)) {
        start = s->rx_line_end_ns;
    }
    uart_line_send(&s->rx_line, start, buf[0], &peer);
    s->rx_char_ns = (int64_t)uart_timing_char_ns(&peer);
    s->rx_line_end_ns = uart_line_end_ns(&s->rx_line);
    timer_mod(s->line_free_timer, s->rx_line_end_ns);
    eusci_chip_rx_arm(s);
}

static void eusci_event(void *opaque, QEMUChrEvent event)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    if (event == CHR_EVENT_OPENED) {
        s->peer_open = true;
    } else if (event == CHR_EVENT_CLOSED) {
        s->peer_open = false;
    }
}

/* TRM, UCSWRST: what setting it stops and resets */
static void eusci_hold(MSP432EUSCIUARTState *s)
{
    timer_del(s->tx_timer);
    timer_del(s->chip_rx_timer);
    s->tx_shifting = false;
    s->tx_waiting = false;
    s->txbuf_full = false;
    s->tx_refill_until_ns = INT64_MIN;
    s->tx_ifg_cpu_ns = -1;
    uart_rx_init(&s->chip_rx, now_ns());
    s->ie = 0;
    s->ifg = UCTXIFG;
    s->statw &= ~STATW_ERRORS;
    s->rate_reported = 0;
    eusci_update_irq(s);
    eusci_peer_settle(s);
    qemu_chr_fe_accept_input(&s->chr);
}

/* TRM, UCAxIV: 2 RXIFG, 4 TXIFG, 6 STTIFG, 8 TXCPTIFG, highest first */
static uint16_t eusci_iv(MSP432EUSCIUARTState *s, bool clear)
{
    uint16_t pending = s->ifg & s->ie & IFG_MASK;
    int n;

    if (!pending) {
        return 0;
    }
    n = ctz32(pending);
    if (clear) {
        s->ifg &= ~(1u << n);
        eusci_update_irq(s);
    }
    return 2 * (n + 1);
}

/*
 * A register's value; with low_read, the read side effects of an access
 * that includes its low byte.
 */
static uint16_t eusci_reg_read(MSP432EUSCIUARTState *s, hwaddr reg,
                               bool low_read)
{
    switch (reg) {
    case A_CTLW0:
        return s->ctlw0;
    case A_CTLW1:
        return s->ctlw1;
    case A_BRW:
        return s->brw;
    case A_MCTLW:
        return s->mctlw;
    case A_STATW:
        return s->statw | (s->tx_shifting || s->tx_waiting ||
                           s->chip_rx.waiting ? UCBUSY : 0);
    case A_RXBUF:
        if (low_read) {
            /* TRM: reading RXBUF clears UCRXIFG and the error flags */
            s->ifg &= ~UCRXIFG;
            s->statw &= ~STATW_ERRORS;
            eusci_update_irq(s);
            /* A character the far end held back may come now */
            qemu_chr_fe_accept_input(&s->chr);
        }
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
        return eusci_iv(s, low_read);
    default:
        return 0;
    }
}

static bool eusci_reserved(hwaddr reg)
{
    return reg == 0x04 || (reg >= 0x14 && reg <= 0x18);
}

static uint64_t eusci_read(void *opaque, hwaddr addr, unsigned size)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);
    hwaddr reg = addr & ~1;
    unsigned shift = (addr & 1) * 8;

    eusci_note_vcpu(s);
    if (eusci_reserved(reg)) {
        qemu_log_mask(LOG_GUEST_ERROR, "%s: read of reserved offset 0x%"
                      HWADDR_PRIx "\n", s->label, addr);
        return 0;
    }
    return (eusci_reg_read(s, reg, shift == 0) >> shift) &
           (size == 1 ? 0xFF : 0xFFFF);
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
        /* Released: the settings now in force; the receiver starts now */
        eusci_check_mode(s);
        eusci_check_rate(s);
        uart_rx_init(&s->chip_rx, now_ns());
        eusci_chip_rx_arm(s);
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

static void eusci_write_txbuf(MSP432EUSCIUARTState *s, uint16_t value)
{
    UartFrameTiming t;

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
    if (!s->tx_shifting && !s->tx_waiting) {
        if (eusci_refill_open(s)) {
            /*
             * Written within a character time of software seeing UCTXIFG,
             * but after the last character ended because the host ran the
             * end late: on the chip it was waiting when the last one
             * ended, so it follows that one back to back.
             */
            eusci_tx_shift(s, s->tx_end_ns);
        } else if (eusci_timing(s, &t)) {
            /*
             * TRM: the write starts the baud-rate generator and TXBUF
             * moves to the empty shift register on the next BITCLK, one
             * bit later.
             */
            s->tx_waiting = true;
            s->tx_start_ns = now_ns() + (int64_t)llround(t.edge_ns[1]);
            timer_mod(s->tx_timer, s->tx_start_ns);
        }
    }
    eusci_update_irq(s);
}

static void eusci_write(void *opaque, hwaddr addr, uint64_t value,
                        unsigned size)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);
    hwaddr reg = addr & ~1;
    unsigned shift = (addr & 1) * 8;
    uint16_t mask = (size == 1 ? 0xFF : 0xFFFF) << shift;
    uint16_t v;

    eusci_note_vcpu(s);

    if (eusci_reserved(reg)) {
        qemu_log_mask(LOG_GUEST_ERROR, "%s: write to reserved offset 0x%"
                      HWADDR_PRIx "\n", s->label, addr);
        return;
    }
    /* A byte write changes its half of the register and keeps the other */
    v = (eusci_reg_read(s, reg, false) & ~mask) | ((value << shift) & mask);
    switch (reg) {
    case A_CTLW0:
        eusci_write_ctlw0(s, v);
        return;
    case A_CTLW1:
        eusci_write_config(s, &s->ctlw1, v & 0x0003, "CTLW1");
        return;
    case A_BRW:
        eusci_write_config(s, &s->brw, v, "BRW");
        return;
    case A_MCTLW:
        eusci_write_config(s, &s->mctlw, v & 0xFFF1, "MCTLW");
        return;
    case A_STATW:
        s->statw = (s->statw & ~STATW_WRITABLE) | (v & STATW_WRITABLE);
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
        /* The high byte holds no data: only a write of the low one sends */
        if (mask & 0x00FF) {
            eusci_write_txbuf(s, v);
        }
        return;
    case A_ABCTL:
    case A_IRCTL:
        if (v) {
            qemu_log_mask(LOG_UNIMP, "%s: automatic baud rate and IrDA are "
                          "not modelled\n", s->label);
        }
        *(reg == A_ABCTL ? &s->abctl : &s->irctl) = v;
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
                          reg == A_IE ? "IE" : "IFG");
            return;
        }
        *(reg == A_IE ? &s->ie : &s->ifg) = v & IFG_MASK;
        eusci_update_irq(s);
        qemu_chr_fe_accept_input(&s->chr);
        return;
    case A_IV:
        /* TRM, UCAxIV: a write clears every pending flag */
        s->ifg &= ~(s->ie & IFG_MASK);
        eusci_update_irq(s);
        return;
    }
}

static const MemoryRegionOps eusci_ops = {
    .read = eusci_read,
    .write = eusci_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    /*
     * TRM and TI's device description: 16-bit registers with named low
     * and high bytes; TI's driver library sets UCSWRST through a byte of
     * the bit-band alias, which arrives here as a byte access.
     */
    .valid.min_access_size = 1,
    .valid.max_access_size = 2,
    .impl.min_access_size = 1,
    .impl.max_access_size = 2,
};

static void eusci_clock_update(void *opaque, ClockEvent event)
{
    /* Characters already on the line keep their time; new ones follow */
    eusci_check_rate(MSP432_EUSCI_UART(opaque));
}

static void eusci_set_rxd_routed(void *opaque, int n, int level)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    s->rxd_routed = level;
    if (level) {
        /* A pin just given to the module: it sees the line from now on */
        if (!s->chip_rx.waiting) {
            s->chip_rx.hunt_from_ns = MAX(s->chip_rx.hunt_from_ns,
                                          (double)now_ns());
        }
        eusci_chip_rx_arm(s);
    }
}

static void eusci_set_txd_routed(void *opaque, int n, int level)
{
    MSP432EUSCIUARTState *s = MSP432_EUSCI_UART(opaque);

    s->txd_routed = level;
    s->unrouted_reported = false;
}

static bool eusci_get_peer_open(Object *obj, Error **errp)
{
    return MSP432_EUSCI_UART(obj)->peer_open;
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
    /* Whether something has the far end of the chardev open */
    object_property_add_bool(obj, "peer-open", eusci_get_peer_open, NULL);
    uart_line_init(&s->tx_line);
    uart_line_init(&s->rx_line);
    uart_rx_init(&s->peer_rx, 0);
    uart_rx_init(&s->chip_rx, 0);
    s->rx_line_end_ns = INT64_MIN;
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
    s->rx_char_ns = 10 * NANOSECONDS_PER_SECOND / s->peer_baud;
    s->tx_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, eusci_tx_event, s);
    s->peer_rx_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, eusci_peer_rx_due, s);
    s->chip_rx_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, eusci_chip_rx_due, s);
    s->line_free_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, eusci_line_free, s);
    s->peer_flush_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL,
                                       eusci_peer_flush_due, s);
    qemu_chr_fe_set_handlers(&s->chr, eusci_can_receive, eusci_receive,
                             eusci_event, NULL, s, NULL, true);
}

static Property eusci_properties[] = {
    DEFINE_PROP_CHR("chardev", MSP432EUSCIUARTState, chr),
    DEFINE_PROP_STRING("label", MSP432EUSCIUARTState, label),
    DEFINE_PROP_UINT32("peer-baud", MSP432EUSCIUARTState, peer_baud, 9600),
    /* Off: each character is written when the far end has sampled it */
    DEFINE_PROP_BOOL("whole-frames", MSP432EUSCIUARTState, whole_frames,
                     true),
    DEFINE_PROP_END_OF_LIST(),
};

static const VMStateDescription vmstate_msp432_eusci_uart = {
    .name = "msp432-eusci-uart",
    .version_id = 3,
    .minimum_version_id = 3,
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
        VMSTATE_BOOL(tx_waiting, MSP432EUSCIUARTState),
        VMSTATE_INT64(tx_start_ns, MSP432EUSCIUARTState),
        VMSTATE_INT64(tx_end_ns, MSP432EUSCIUARTState),
        VMSTATE_INT64(tx_refill_until_ns, MSP432EUSCIUARTState),
        VMSTATE_UINT8(tx_shift, MSP432EUSCIUARTState),
        VMSTATE_BOOL(txbuf_full, MSP432EUSCIUARTState),
        VMSTATE_BOOL(rxd_routed, MSP432EUSCIUARTState),
        VMSTATE_BOOL(txd_routed, MSP432EUSCIUARTState),
        VMSTATE_TIMER_PTR(tx_timer, MSP432EUSCIUARTState),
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
