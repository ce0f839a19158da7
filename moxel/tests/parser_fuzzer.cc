// Compiles arbitrary bytes as a policy, once as a string (up to the first
// zero byte) and once as a file (every byte). A few files to include lie in
// a directory on the include search path.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "moxel/context.h"
#include "moxel/moxel.h"

namespace {

std::string include_dir;

void RemoveIncludeDir() {
  std::filesystem::remove_all(include_dir);
}

void Compile(moxel_ctxt *ctxt) {
  sock_fprog prog = {};
  if (moxel_compile(ctxt, &prog) == 0) {
    free(prog.filter);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char pattern[] = "/tmp/moxel-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) {
    abort();
  }
  include_dir = pattern;
  atexit(RemoveIncludeDir);
  const struct {
    const char *name;
    const char *text;
  } files[] = {
      {"other.pol", "#define FD 1\nPOLICY other { ALLOW { write { fd == FD } } }\n"},
      {"self.pol", "ALLOW { read },\n#include \"self.pol\"\n"},
      {"open.pol", "ALLOW { close } /* left open"},
      {"bad.pol", "ALLOW {"},
  };
  for (const auto &file : files) {
    std::ofstream(include_dir + "/" + file.name) << file.text;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  moxel_ctxt *ctxt = moxel_ctxt_create();
  includes_add_search_path(ctxt, include_dir.c_str());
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
