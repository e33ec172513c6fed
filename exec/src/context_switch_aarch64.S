// Stack switch for AArch64 (AAPCS64): x19-x30 and d8-d15 are kept on the
// stack being left.
        .text
        .globl  varnok_exec_switch_stack
        .type   varnok_exec_switch_stack, %function
varnok_exec_switch_stack:
        sub     sp, sp, #160
        stp     x19, x20, [sp, #0]
        stp     x21, x22, [sp, #16]
        stp     x23, x24, [sp, #32]
        stp     x25, x26, [sp, #48]
        stp     x27, x28, [sp, #64]
        stp     x29, x30, [sp, #80]
        stp     d8, d9, [sp, #96]
        stp     d10, d11, [sp, #112]
        stp     d12, d13, [sp, #128]
        stp     d14, d15, [sp, #144]
        mov     x2, sp
        str     x2, [x0]
        mov     sp, x1
        ldp     x19, x20, [sp, #0]
        ldp     x21, x22, [sp, #16]
        ldp     x23, x24, [sp, #32]
        ldp     x25, x26, [sp, #48]
        ldp     x27, x28, [sp, #64]
        ldp     x29, x30, [sp, #80]
        ldp     d8, d9, [sp, #96]
        ldp     d10, d11, [sp, #112]
        ldp     d12, d13, [sp, #128]
        ldp     d14, d15, [sp, #144]
        add     sp, sp, #160
        ret
        .size   varnok_exec_switch_stack, .-varnok_exec_switch_stack

// The first frame of a fresh stack: calls entry(argument) from x20 and x19.
        .globl  varnok_exec_stack_start
        .type   varnok_exec_stack_start, %function
varnok_exec_stack_start:
        .cfi_startproc
        .cfi_undefined x30
        mov     x0, x19
        blr     x20
        brk     #0
        .cfi_endproc
        .size   varnok_exec_stack_start, .-varnok_exec_stack_start

        .section .note.GNU-stack,"",%progbits
