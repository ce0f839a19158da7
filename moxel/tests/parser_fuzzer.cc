// Compiles arbitrary bytes as a policy, once as a string (up to the first
// zero byte) and once as a file (every byte).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "moxel/moxel.h"

static void Compile(moxel_ctxt *ctxt) {
  sock_fprog prog = {};
  if (moxel_compile(ctxt, &prog) == 0) {
    free(prog.filter);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  moxel_ctxt *ctxt = moxel_ctxt_create();
  moxel_set_input_string(ctxt, text.c_str());
  Compile(ctxt);
  if (FILE *file = fmemopen(text.data(), text.size() + 1, "r")) {
    moxel_set_input_file(ctxt, file);
    Compile(ctxt);
    fclose(file);
  }
  moxel_ctxt_destroy(&ctxt);
  return 0;
}
