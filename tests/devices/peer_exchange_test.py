"""korvane in real time against a Modbus slave nobody here wrote, on a socat
pty pair: every request answered, the slave's registers ending on the value
korvane sent last, and the slave's coil changes reaching the LED in the
pass that first sees them. With --silent-after, the slave stops answering
part way and korvane must carry on polling without a hang or a false LED.

  peer_exchange_test.py --korvane EXE --peer libmodbus|pymodbus --slave EXE|SCRIPT
                        [--silent-after SECONDS]
"""

import argparse

import devicelib as d
import testlib  # noqa: E402  (tests/support, on the path devicelib set)

# Coil steps of at least two passes, then a held state, so the run ends in
# steady passes and its last value write is answered before the stop.
COIL = "on:2.5,off:2.5,on"
RUN_S = 8.6  # mid-way between passes, none cut short
SILENT_COIL = "on"
SILENT_AFTER_S = 3.0
SILENT_RUN_S = 6.6


def check_all_answered(tx_frames, answered):
    got = [d.hex_frame(f) for f in tx_frames]
    d.check(answered == got[:len(answered)],
            "the slave heard other requests than korvane sent:\n  sent  %s\n  heard %s" % (got, answered))
    # Only a request started just before the stop may lack its answer.
    d.check(len(answered) >= len(got) - 1, "%d requests sent, %d answered" % (len(got), len(answered)))


def check_replies(exchanges, answered_count):
    for i, (tx, rxs) in enumerate(exchanges):
        if i < answered_count:
            d.check(rxs, "request %r got no reply" % tx)
            d.check(d.reply_fits(tx.data, rxs[0].data), "reply %r does not fit request %r" % (rxs[0], tx))
        else:
            d.check(not rxs, "an unanswered request got a reply: %r %r" % (tx, rxs))


def check_registers(tx_frames, answered_count, peer_lines):
    writes = [f for f in tx_frames[:answered_count] if d.is_value_write(f)]
    d.check(writes, "korvane wrote no value")
    r0, r1 = d.written_registers(writes[-1])
    value = d.register_float(r0, r1)
    pr0, pr1, ptext = d.last_write(peer_lines)
    d.check((pr0, pr1) == (r0, r1), "slave registers %04X %04X, korvane last wrote %04X %04X" % (pr0, pr1, r0, r1))
    d.check(ptext == "%.9g" % value, "slave decoded %s, korvane wrote %.9g" % (ptext, value))
    return value


def coil_flips(peer_lines):
    """[(index of the first request answered after the flip, "on"/"off")]"""
    flips, answered = [], 0
    for line in peer_lines:
        if line.startswith("answered "):
            answered += 1
        elif line.startswith("coil "):
            flips.append((answered, line.split()[1]))
    return flips


def check_led_follows(events, exchanges, flips):
    checked = set()
    for first, state in flips:
        want = 1 if state == "on" else 0
        # The first poll the slave answered after its change reports it ...
        polls = [i for i in range(first, len(exchanges)) if d.is_coil_poll(exchanges[i][0].data)]
        if not polls:
            continue
        j = polls[0]
        rxs = exchanges[j][1]
        if not rxs:
            continue  # cut off by the stop
        d.check(rxs[0].data[3] == want, "poll %r after the coil went %s read %r" % (exchanges[j][0], state, rxs[0]))
        # ... and the LED follows in that same pass: by the reply to the
        # value write that pass makes, before the next pass begins.
        writes = [i for i in range(j, len(exchanges)) if d.is_value_write(exchanges[i][0].data)]
        if not writes or writes[0] + 1 >= len(exchanges):
            continue  # the run ended inside that pass
        start, end = exchanges[j][0].t, exchanges[writes[0] + 1][0].t
        leds = [e for e in events if e.kind == "led" and start <= e.t < end]
        d.check(leds and leds[-1].data == state,
                "coil went %s before request %d (%.6f): LED %r by the next pass at %.6f" %
                (state, first, exchanges[first][0].t if first < len(exchanges) else -1, leds, end))
        checked.add(state)
    d.check(checked == {"on", "off"}, "no coil change of each kind was seen through to the LED: %r" % flips)


def exchange_test(args):
    def test(work):
        silent = args.silent_after is not None
        coil = SILENT_COIL if silent else COIL
        seconds = SILENT_RUN_S if silent else RUN_S
        with d.SocatPair(work) as pair:
            if args.peer == "libmodbus":
                peer = d.libmodbus_peer(args.slave, pair.b, coil, args.silent_after)
            else:
                peer = d.pymodbus_peer(args.slave, pair.b, coil)
            try:
                peer.wait_ready()
                rc, _console, err, events = d.run_korvane(args.korvane, ["--bus", pair.a], seconds, work)
            finally:
                lines = peer.stop()
        d.check(rc == 0, "korvane exited %d: %s" % (rc, err.strip()))
        d.check(not d.complaints(err), "korvane complained: %s" % err.strip())
        ex = d.exchanges(events)
        tx = [e.data for e, _ in ex]
        answered = d.peer_requests(lines)
        if not silent:
            check_all_answered(tx, answered)
            check_replies(ex, len(answered))
            check_registers(tx, len(answered), lines)
            check_led_follows(events, ex, coil_flips(lines))
            return
        ignored = d.peer_requests(lines, "ignored")
        got = [d.hex_frame(f) for f in tx]
        d.check(answered + ignored == got[:len(answered) + len(ignored)],
                "the slave heard other requests than korvane sent")
        d.check(len(answered) >= 4 and len(ignored) >= 3,
                "expected answers, then silence: %d answered, %d ignored" % (len(answered), len(ignored)))
        check_replies(ex[:len(answered) + len(ignored)], len(answered))
        check_registers(tx, len(answered), lines)
        # A silent slave is no reason to change the LED: only a good reply is.
        silence_from = ex[len(answered)][0].t
        late_leds = [e for e in events if e.kind == "led" and e.t > silence_from]
        d.check(not late_leds, "the LED changed while the slave was silent: %r" % late_leds)
        # And korvane goes on with its passes: a value write each second.
        late_writes = [e for e, _ in ex[len(answered):] if d.is_value_write(e.data)]
        d.check(len(late_writes) >= 2, "korvane stopped writing once the slave fell silent: %r" % late_writes)

    d.main(test)


def test_peer_exchange():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--peer", choices=("libmodbus", "pymodbus"), required=True)
    ap.add_argument("--slave", required=True)
    ap.add_argument("--silent-after", type=float)
    exchange_test(testlib.parse(ap))


if __name__ == "__main__":
    test_peer_exchange()
