/*
 * Code generation: turns the main policy of a parsed and checked context into
 * one classic BPF program for seccomp.
 */
#ifndef MOXEL_CODEGEN_H
#define MOXEL_CODEGEN_H

#include <linux/filter.h>
#include <linux/seccomp.h>

struct moxel_ctxt;
struct moxel_expr;

/* 0 with `out' filled (the instruction array is malloc'ed for the caller),
 * or -1 with a message in the context's error text. */
int compile_policy(struct moxel_ctxt *ctxt, struct sock_fprog *out);

/* Whether a comparison over `expr' needs both 32-bit words: an argument of 8
 * bytes or a number above 0xFFFFFFFF takes part in it. */
bool is_64bit(const struct moxel_expr *expr);

/* Marks which nodes of `expr' have `word' (moxel_expr_word) known at compile
 * time, and its value. */
void cache_constants_by_word(struct moxel_expr *expr, int word);

#endif /* MOXEL_CODEGEN_H */
