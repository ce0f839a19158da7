#include "moxel/codegen.h"

#include "moxel/context.h"

int compile_policy(struct moxel_ctxt *ctxt, struct sock_fprog *out) {
  (void)out;
  append_error(ctxt, "BPF code generation is not available\n");
  return -1;
}
