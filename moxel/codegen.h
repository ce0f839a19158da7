/*
 * Code generation: turns the main policy of a parsed and checked context into
 * one classic BPF program for seccomp.
 */
#ifndef MOXEL_CODEGEN_H
#define MOXEL_CODEGEN_H

#include <linux/filter.h>

struct moxel_ctxt;

/* 0 with `out' filled (the instruction array is malloc'ed for the caller),
 * or -1 with a message in the context's error text. */
int compile_policy(struct moxel_ctxt *ctxt, struct sock_fprog *out);

#endif /* MOXEL_CODEGEN_H */
