// On the chip a critical section is two instructions each way, defined out
// of line in kernel_port.cpp: inlined at every use they would cost flash.
#pragma once
