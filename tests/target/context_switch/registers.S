@ Register checks for the context-switch test image. Each routine puts
@ values derived from a seed into every register a task context holds,
@ lets the world run (a spin that interrupts and preemptions cut into, or a
@ call that blocks), and counts the registers that no longer hold them.
@
@ Value of rN: seed + 0x40 + N. Value of sN: seed + N.

  .syntax unified
  .thumb

@ Fills r4-r11 and s0-s31 from the seed in r12, with \tmp as scratch.
  .macro fill tmp
  .irp n, 4, 5, 6, 7, 8, 9, 10, 11
  add r\n, r12, #(0x40 + \n)
  .endr
  .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
  add \tmp, r12, #\n
  vmov s\n, \tmp
  .endr
  .endm

@ Adds to r3 one per register of r4-r11 that lost its value (r0 scratch).
  .macro check_core
  .irp n, 4, 5, 6, 7, 8, 9, 10, 11
  add r0, r12, #(0x40 + \n)
  cmp r\n, r0
  it ne
  addne r3, r3, #1
  .endr
  .endm

@ The same for the FP registers in the list (r0, r1 scratch).
  .macro check_fp regs:vararg
  .irp n, \regs
  vmov r0, s\n
  add r1, r12, #\n
  cmp r0, r1
  it ne
  addne r3, r3, #1
  .endr
  .endm

@ uint32_t ctx_spin_check(uint32_t seed, uint32_t rounds)
@ Every register of the context live for `rounds` passes, each pass
@ checking all of them: whatever interrupts or preempts the spin must hand
@ back r4-r11 and s0-s31 as they were. Returns the mismatches counted.
  .section .text.ctx_spin_check, "ax", %progbits
  .global ctx_spin_check
  .type ctx_spin_check, %function
  .thumb_func
ctx_spin_check:
  push {r4-r11, lr}
  vpush {s16-s31}
  mov r12, r0
  mov r2, r1
  fill r3
  movs r3, #0
1:
  check_core
  check_fp 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
  subs r2, r2, #1
  bne 1b
  mov r0, r3
  vpop {s16-s31}
  pop {r4-r11, pc}
  .size ctx_spin_check, .-ctx_spin_check

@ uint32_t ctx_call_check(uint32_t seed, void (*fn)(uint32_t), uint32_t arg)
@ Fills the context, calls fn(arg), which blocks, and checks what the
@ procedure call standard says a call keeps: r4-r11 and s16-s31. Returns
@ the mismatches counted.
  .section .text.ctx_call_check, "ax", %progbits
  .global ctx_call_check
  .type ctx_call_check, %function
  .thumb_func
ctx_call_check:
  push {r4-r11, lr}
  vpush {s16-s31}
  sub sp, sp, #4                  @ 36 + 64 + 4 bytes: sp stays 8-byte aligned
  str r0, [sp]
  mov r12, r0
  fill r3
  mov r0, r2
  blx r1
  ldr r12, [sp]
  movs r3, #0
  check_core
  check_fp 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
  mov r0, r3
  add sp, sp, #4
  vpop {s16-s31}
  pop {r4-r11, pc}
  .size ctx_call_check, .-ctx_call_check
