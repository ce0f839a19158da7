/*
 * The moxel policy compiler: turns a policy text into a classic BPF program
 * for seccomp.
 *
 *   moxel_ctxt *ctxt = moxel_ctxt_create();
 *   moxel_set_input_string(ctxt, text);        // or moxel_set_input_file()
 *   struct sock_fprog prog;
 *   if (moxel_compile(ctxt, &prog) != 0)
 *     report(moxel_error_msg(ctxt));
 *   moxel_ctxt_destroy(&ctxt);                 // prog.filter stays; free() it
 *
 * The compiler never prints and never ends the process on a policy error:
 * every message goes into the context's error text, each prefixed with the
 * line and column it refers to.
 */
#ifndef MOXEL_MOXEL_H
#define MOXEL_MOXEL_H

#include <linux/filter.h>
#include <stdio.h>

struct moxel_ctxt;

/* A new empty context, or null without memory. */
struct moxel_ctxt *moxel_ctxt_create(void);

/* The text is borrowed: it must stay valid until the compilation. */
void moxel_set_input_string(struct moxel_ctxt *ctxt, const char *text);
/* The stream is borrowed and read to its end by one compilation; the caller
 * closes it. */
void moxel_set_input_file(struct moxel_ctxt *ctxt, FILE *file);

/* 0 with `out' filled (its instruction array is allocated with malloc and
 * belongs to the caller); -1 with the error text set; -22 with errno EINVAL
 * for a null `out'. Each call starts from a reset context. */
int moxel_compile(struct moxel_ctxt *ctxt, struct sock_fprog *out);

/* The accumulated error text, or null when nothing was reported. */
const char *moxel_error_msg(const struct moxel_ctxt *ctxt);

/* Forgets the policies, constants, default action and error text. */
void moxel_ctxt_reset(struct moxel_ctxt *ctxt);

/* Frees the context and sets `*ctxt' to null. */
void moxel_ctxt_destroy(struct moxel_ctxt **ctxt);

#endif /* MOXEL_MOXEL_H */
