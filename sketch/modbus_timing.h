// Modbus timing tab: how long the master waits, in milliseconds. Its own
// tab so that the host program, which plays the slave and shapes its
// faults, reads the same numbers: a reply it makes late must stay later
// than kResponseTimeoutMs, whatever this says.
#pragma once

// A slave gets this long to begin its reply once the request has gone out.
const unsigned long kResponseTimeoutMs = 100;
// Silence inside a reply that means it was cut short. Far above the 4 ms of
// 3.5 characters at 9600 baud, because USB serial adapters hand bytes over
// in bursts several milliseconds apart.
const unsigned long kInterCharTimeoutMs = 20;
// Silence that must precede every request: 3.5 characters of 11 bits at
// 9600 baud are 4.01 ms, in whole milliseconds 5. Without it, the other
// slaves on the bus would read our last reply and this request as one frame,
// and a slave still turning its driver around would lose the first bytes.
const unsigned long kFrameSilenceMs = 5;
