// Stack switch for x86-64 (System V): the callee-saved registers, MXCSR and the
// x87 control word are kept on the stack being left.
        .text
        .globl  varnok_exec_switch_stack
        .type   varnok_exec_switch_stack, @function
varnok_exec_switch_stack:
        .cfi_startproc
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $8, %rsp
        stmxcsr (%rsp)
        fnstcw  4(%rsp)
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        ldmxcsr (%rsp)
        fldcw   4(%rsp)
        addq    $8, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .cfi_endproc
        .size   varnok_exec_switch_stack, .-varnok_exec_switch_stack

// The first frame of a fresh stack: calls entry(argument) from r13 and r12.
// The return address is undefined, so unwinders and debuggers stop here.
        .globl  varnok_exec_stack_start
        .type   varnok_exec_stack_start, @function
varnok_exec_stack_start:
        .cfi_startproc
        .cfi_undefined rip
        movq    %r12, %rdi
        callq   *%r13
        ud2
        .cfi_endproc
        .size   varnok_exec_stack_start, .-varnok_exec_stack_start

        .section .note.GNU-stack,"",@progbits
