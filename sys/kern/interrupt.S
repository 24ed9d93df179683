// nw_call_on_stack(fn, arg, top, saved): runs fn(arg) on the stack whose top is `top`, keeping
// the caller's stack pointer in *saved while it runs (cleared on return). The frame is based on
// %rbp, so unwinders and debuggers walk from the private stack back to the caller.
        .text
        .globl  nw_call_on_stack
        .type   nw_call_on_stack, @function
nw_call_on_stack:
        .cfi_startproc
        pushq   %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq    %rsp, %rbp
        .cfi_def_cfa_register %rbp
        pushq   %rbx
        .cfi_offset %rbx, -24
        movq    %rcx, %rbx
        movq    %rsp, (%rbx)
        andq    $-16, %rdx
        movq    %rdx, %rsp
        movq    %rdi, %rax
        movq    %rsi, %rdi
        callq   *%rax
        movq    $0, (%rbx)
        leaq    -8(%rbp), %rsp
        popq    %rbx
        popq    %rbp
        .cfi_def_cfa %rsp, 8
        ret
        .cfi_endproc
        .size   nw_call_on_stack, .-nw_call_on_stack
        .section .note.GNU-stack,"",@progbits
