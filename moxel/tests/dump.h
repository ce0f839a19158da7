// Text forms of the compiler's objects, so that tests compare whole
// structures at once.
#ifndef MOXEL_TESTS_DUMP_H
#define MOXEL_TESTS_DUMP_H

#include <string>

#include "moxel/context.h"

namespace moxel_test {

// "(EQ arg0/4 1)", "fd", "TRUE", ...
std::string DumpExpr(const moxel_expr *expr);

// Constants, default action and every policy with its entries and filters.
std::string DumpContext(const moxel_ctxt *ctxt);

struct Parsed {
  int result;
  std::string error;  // empty when no message
  std::string dump;
};

// Parses and checks `text' for the context's target architectures, without
// generating code.
Parsed Parse(moxel_ctxt *ctxt, const char *text);
Parsed Parse(const char *text);

// The error text of a full compilation, which must fail.
std::string CompileError(const char *text);

}  // namespace moxel_test

#endif  // MOXEL_TESTS_DUMP_H
