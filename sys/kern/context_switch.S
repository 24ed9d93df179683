/*
 * Switching between procs.
 *
 * korvan_ctx_switch(void **save_sp, void *const *load_sp): keeps the callee-saved registers,
 * MXCSR and the x87 control word on the running stack, stores the stack pointer in *save_sp,
 * loads *load_sp and resumes the context saved there. A new context is a frame built by
 * proc_prepare_start whose return address is korvan_ctx_trampoline.
 */
    .text

    .globl  korvan_ctx_switch
    .type   korvan_ctx_switch, @function
    .p2align 4
korvan_ctx_switch:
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
    movq    (%rsi), %rsp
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
    .size   korvan_ctx_switch, .-korvan_ctx_switch

/*
 * First code of a new proc: calls %r12 with %r13 as its argument. That function never returns;
 * the frame above holds the start argument and a null return address, and the unwinder is
 * told that the chain of frames ends here.
 */
    .globl  korvan_ctx_trampoline
    .type   korvan_ctx_trampoline, @function
    .p2align 4
korvan_ctx_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq    %r13, %rdi
    callq   *%r12
    ud2
    .cfi_endproc
    .size   korvan_ctx_trampoline, .-korvan_ctx_trampoline

    .section .note.GNU-stack, "", @progbits
