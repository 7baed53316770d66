/* QEMU mps2-an386: code in SSRAM1 at 0, data in SSRAM2/3 at 0x20000000.
   Held to the LaunchPad's sizes so the emulated image is no roomier. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

INCLUDE cortex-m-sections.ld
