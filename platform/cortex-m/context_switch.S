@ PendSV: the only place a task's registers change hands. It runs at the
@ lowest exception priority, so it never cuts into another handler, and it
@ masks interrupts while the kernel picks the next task.
@
@ Lazy FP stacking stays on: when the outgoing task has used the FPU
@ (EXC_RETURN bit 4 clear) the core only reserved room for s0-s15 and
@ FPSCR; the vstmdb of s16-s31 below is the first FP instruction of this
@ handler, so it also makes the core write that pending lazy state into
@ the outgoing task's frame before the task's stack is left.

  .syntax unified
  .thumb

  .section .text.PendSV_Handler, "ax", %progbits
  .global PendSV_Handler
  .type PendSV_Handler, %function
  .thumb_func
PendSV_Handler:
  cpsid i
  push {r4, lr}
  bl korvane_pick_next           @ sets korvane_switch_from / korvane_switch_to
  pop {r4, lr}

  ldr r2, =korvane_switch_from
  ldr r0, [r2]
  cbz r0, 1f                     @ nothing to save before the first task
  mrs r1, psp
  tst lr, #0x10
  it eq
  vstmdbeq r1!, {s16-s31}
  stmdb r1!, {r4-r11, lr}
  str r1, [r0]

1:
  ldr r2, =korvane_switch_to
  ldr r0, [r2]
  ldr r1, [r0]
  ldmia r1!, {r4-r11, lr}
  tst lr, #0x10
  it eq
  vldmiaeq r1!, {s16-s31}
  msr psp, r1
  cpsie i
  bx lr
  .size PendSV_Handler, .-PendSV_Handler
