/* Section layout of every Cortex-M image; the board script gives MEMORY
   (FLASH and RAM) and includes this. */
ENTRY(Reset_Handler)

/* Handler-mode stack (interrupts, and main before the kernel starts). It
   sits at the bottom of RAM, so overflowing it faults instead of silently
   running into the data below. */
MAIN_STACK_BYTES = 512;

SECTIONS
{
  .vectors : {
    KEEP(*(.vectors.core))
    KEEP(*(.vectors.device))
  } > FLASH

  .text : {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx : {
    *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
  } > FLASH

  .init_array : {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .stack (NOLOAD) : {
    . = ALIGN(8);
    __stack_bottom = .;
    . = . + MAIN_STACK_BYTES;
    . = ALIGN(8);
    __stack_top = .;
  } > RAM

  .data : {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  /DISCARD/ : {
    *(.ARM.extab*)
  }
}
