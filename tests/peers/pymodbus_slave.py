#!/usr/bin/python3
"""A Modbus RTU slave on pymodbus (Debian's python3-pymodbus 3.0, run with
/usr/bin/python3): address 1, coils and holding registers from address 0,
9600 baud 8N1.

  pymodbus_slave.py --device PATH [--coil SCHEDULE]

SCHEDULE is how coil 0 changes, as korvane's --coil (default off); its clock
starts at the ready line. Standard output, one line each, as the libmodbus
slave prints them:
  ready
  coil on|off
  answered <request bytes in hex, CRC included>
  write <reg0 hex4> <reg1 hex4> <float, register 0 the low half>
Exits 0 on SIGTERM or SIGINT, 1 if the device cannot be opened, 2 on bad usage.
"""

import argparse
import asyncio
import logging
import math
import signal
import struct
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.server.async_io import ModbusSingleRequestHandler
from pymodbus.transaction import ModbusRtuFramer

SLAVE_ADDRESS = 1
COIL_COUNT = 16
REGISTER_COUNT = 16
BAUD = 9600
READ_COILS = 1
READ_HOLDING = 3
WRITE_REGISTER = 6
WRITE_REGISTERS = 16


def parse_schedule(text):
    """[(on, seconds or None)], as korvane's --coil; ValueError if malformed."""
    steps = []
    for item in text.split(","):
        state, _, length = item.partition(":")
        if state not in ("on", "off"):
            raise ValueError("each step is on or off, optionally with :SECONDS")
        if steps and steps[-1][1] is None:
            raise ValueError("only the last step may go without a length")
        seconds = None
        if _:
            seconds = float(length)
            if not math.isfinite(seconds) or seconds <= 0 or seconds > 1e9:
                raise ValueError("a step's length is a positive number of seconds")
        steps.append((state == "on", seconds))
    return steps


def coil_at(steps, t):
    if all(s is not None for _, s in steps):
        t = math.fmod(t, sum(s for _, s in steps))
    for on, s in steps:
        if s is None or t < s:
            return on
        t -= s
    return steps[-1][0]


def next_change(steps, t):
    """Seconds from the start of the next step change after t, or None."""
    if any(s is None for _, s in steps):
        base = 0.0
    else:
        cycle = sum(s for _, s in steps)
        base = math.floor(t / cycle) * cycle
        t -= base
    edge = 0.0
    for _, s in steps:
        if s is None:
            return None
        edge += s
        if t < edge:
            return base + edge
    return None


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Slave:
    def __init__(self, steps):
        self.steps = steps
        self.t0 = None
        self.store = ModbusSlaveContext(
            co=ModbusSequentialDataBlock(0, [0] * COIL_COUNT),
            di=ModbusSequentialDataBlock(0, [0] * COIL_COUNT),
            hr=ModbusSequentialDataBlock(0, [0] * REGISTER_COUNT),
            ir=ModbusSequentialDataBlock(0, [0] * REGISTER_COUNT),
            zero_mode=True,  # else address 0 means the block's index 1
        )
        # single=False: answer our own address only, not every one.
        self.context = ModbusServerContext(slaves={SLAVE_ADDRESS: self.store}, single=False)

    def start_clock(self):
        self.t0 = time.monotonic()
        # The initial state is not a change: only flips are reported.
        self.store.setValues(READ_COILS, 0, [coil_at(self.steps, 0)])

    def update_coil(self):
        on = coil_at(self.steps, time.monotonic() - self.t0)
        if bool(self.store.getValues(READ_COILS, 0, 1)[0]) != on:
            self.store.setValues(READ_COILS, 0, [on])
            say("coil %s" % ("on" if on else "off"))

    async def follow_schedule(self):
        while True:
            self.update_coil()
            change = next_change(self.steps, time.monotonic() - self.t0)
            if change is None:
                return
            await asyncio.sleep(max(0.0, change - (time.monotonic() - self.t0)) + 0.0005)

    def registers_line(self):
        lo, hi = self.store.getValues(READ_HOLDING, 0, 2)
        (value,) = struct.unpack("<f", struct.pack("<HH", lo, hi))
        return "write %04X %04X %.9g" % (lo, hi, value)


def handler_for(slave):
    class ReportingHandler(ModbusSingleRequestHandler):
        """Reports each request answered, rebuilt as the frame pymodbus decoded."""

        def execute(self, request, *addr):
            slave.update_coil()
            self._request = request
            super().execute(request, *addr)

        def send(self, message, *addr, **kwargs):
            super().send(message, *addr, **kwargs)
            request = getattr(self, "_request", None)
            if request is None or not message.should_respond:
                return
            frame = bytes([request.unit_id, request.function_code]) + request.encode()
            frame += crc16(frame)
            say("answered " + " ".join("%02X" % b for b in frame))
            if request.function_code in (WRITE_REGISTER, WRITE_REGISTERS):
                say(slave.registers_line())

    return ReportingHandler


async def main():
    ap = argparse.ArgumentParser(description="Modbus RTU slave on pymodbus, address 1")
    ap.add_argument("--device", required=True)
    ap.add_argument("--coil", default="off")
    args = ap.parse_args()
    try:
        steps = parse_schedule(args.coil)
    except ValueError as e:
        sys.stderr.write("pymodbus_slave: --coil: %s\n" % e)
        return 2

    slave = Slave(steps)
    server = await StartAsyncSerialServer(
        context=slave.context,
        framer=ModbusRtuFramer,  # the default is ASCII
        port=args.device,
        baudrate=BAUD,
        bytesize=8,
        parity="N",
        stopbits=1,
        handler=handler_for(slave),
        defer_start=True,
    )
    try:
        await server.start()
    except Exception as e:  # pyserial's SerialException, OSError
        sys.stderr.write("pymodbus_slave: %s: %s\n" % (args.device, e))
        return 1
    if server.transport is None:
        sys.stderr.write("pymodbus_slave: %s: cannot open\n" % args.device)
        return 1

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    slave.start_clock()
    say("ready")
    schedule = asyncio.create_task(slave.follow_schedule())
    await stop.wait()
    schedule.cancel()
    # pymodbus logs its own handler's cancellation as an error on the way out.
    logging.disable(logging.CRITICAL)
    await server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
