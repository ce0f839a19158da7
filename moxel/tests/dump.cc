/*
 * Turns parsed policies into plain text and runs the compiler's stages for the tests. Parse stops
 * after validation and returns the result, the message and a dump of the context, while
 * CompileError goes through the whole compilation and keeps only the message. The dump walks the
 * context's lists in their stored order and descends into each filter's expression. Results are
 * copied into strings, so they outlive the context they came from. Expected texts in the tests
 * match this format character for character, so a change here changes them too.
 */
#include "moxel/tests/dump.h"

#include <inttypes.h>
#include <stdlib.h>

#include "moxel/moxel.h"

namespace moxel_test {
namespace {

// Indexed by the expression kind, so the names must stand in the order of the EXPR_ values.
const char *const kKindNames[] = {"NUMBER", "VAR", "IDENTIFIER", "TRUE", "FALSE", "NOT",
                                  "AND", "OR", "GT", "LT", "GE", "LE", "EQ", "NEQ",
                                  "BIT_OR", "BIT_AND"};
// Fails the build when a kind is added at the end without a name. It compares only the count, so
// the order has to be kept by hand.
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == EXPR_BIT_AND + 1);

std::string Hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

// Writes `#0' for a call given by number and `read@1:9' for a name, with the file before the line
// when the name comes from an included file. Arguments listed in the policy follow as name/size
// pairs in parentheses.
std::string DumpSpec(const moxel_syscall_spec *spec) {
  std::string out = spec->kind == SYSCALL_SPEC_NUMBER
                        ? "#" + std::to_string(spec->nr)
                        : std::string(spec->ident->name) + "@" +
                              (spec->ident->loc.filename
                                   ? std::string(spec->ident->loc.filename) + ":"
                                   : std::string()) +
                              std::to_string(spec->ident->loc.first_line) + ":" +
                              std::to_string(spec->ident->loc.first_column);
  // Tested apart from the names, so that an empty list, as in read(), still shows as `()'.
  if (spec->has_custom_args) {
    out += "(";
    // The list ends at the first slot without a name; the bound is needed when all slots are
    // taken.
    for (int i = 0; i < MOXEL_SYSCALL_MAX_ARGS && spec->custom_args[i].name; i++) {
      out += (i ? "," : "") + std::string(spec->custom_args[i].name) + "/" +
             std::to_string(spec->custom_args[i].size);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string DumpExpr(const moxel_expr *expr) {
  switch (expr->kind) {
    case EXPR_NUMBER:
      // Small numbers stay decimal, as in `240'; from 0x10000 on they are written in hex.
      return expr->number > 0xFFFF ? Hex(expr->number) : std::to_string(expr->number);
    case EXPR_VAR:
      return "arg" + std::to_string(expr->var.index) + "/" + std::to_string(expr->var.size);
    case EXPR_IDENTIFIER:
      return expr->ident->name;
    case EXPR_TRUE:
    case EXPR_FALSE:
      return kKindNames[expr->kind];
    case EXPR_NOT:
      return "(NOT " + DumpExpr(expr->operand) + ")";
    // Everything left is a binary operator with both operands set. A new kind with another shape
    // needs its own case above, or the wrong members would be read.
    default:
      return "(" + std::string(kKindNames[expr->kind]) + " " + DumpExpr(expr->binary.left) + " " +
             DumpExpr(expr->binary.right) + ")";
  }
}

std::string DumpContext(const moxel_ctxt *ctxt) {
  std::string out;
  for (const moxel_const *c = ctxt->consts_head; c; c = c->next) {
    out += "const " + std::string(c->name) + "=" + Hex(c->value) + "\n";
  }
  // 0 means that no default was given, and the line is left out.
  if (ctxt->default_action) {
    out += "default " + Hex(static_cast<uint32_t>(ctxt->default_action)) + "\n";
  }
  for (const moxel_policy *p = ctxt->policies_head; p; p = p->next) {
    out += "policy " + std::string(p->name) + (p == ctxt->main_policy ? " (main)" : "") + "\n";
    for (const moxel_policy_entry *e = p->entries->head; e; e = e->next) {
      if (e->kind == POLICY_ENTRY_USE) {
        out += "  USE " + std::string(e->used->name) + "\n";
        continue;
      }
      // The cast keeps an action with its top bit set at eight digits; a negative int would be
      // widened to sixteen. ERRNO(1) prints as 0x20001.
      out += "  " + Hex(static_cast<uint32_t>(e->action)) + "\n";
      for (const moxel_syscall_filter *f = e->filters->head; f; f = f->next) {
        out += "    " + DumpSpec(f->spec) + " " + Hex(f->arch_mask);
        if (f->expr) {
          out += " " + DumpExpr(f->expr);
        }
        out += "\n";
      }
    }
  }
  return out;
}

Parsed Parse(moxel_ctxt *ctxt, const char *text) {
  moxel_set_input_string(ctxt, text);
  // moxel_parse is called directly here, without the reset that a full compilation does, so
  // remains of an earlier text must be cleared first. The reset keeps the input and the target
  // architectures.
  moxel_ctxt_reset(ctxt);
  Parsed parsed;
  parsed.result = moxel_parse(ctxt);
  // Validation needs a complete tree, so it is skipped after a syntax error.
  if (parsed.result == 0) {
    parsed.result = moxel_validate(ctxt);
  }
  const char *error = moxel_error_msg(ctxt);
  parsed.error = error ? error : "";
  // Taken on failure too; it then shows whatever had been parsed by that point.
  parsed.dump = DumpContext(ctxt);
  return parsed;
}

Parsed Parse(const char *text) {
  moxel_ctxt *ctxt = moxel_ctxt_create();
  Parsed parsed = Parse(ctxt, text);
  moxel_ctxt_destroy(&ctxt);
  return parsed;
}

std::string CompileError(const char *text) {
  moxel_ctxt *ctxt = moxel_ctxt_create();
  moxel_set_input_string(ctxt, text);
  sock_fprog prog = {};
  int result = moxel_compile(ctxt, &prog);
  const char *error = moxel_error_msg(ctxt);
  // A result other than -1 becomes a text of its own, so a policy that compiles by mistake fails
  // the caller's comparison with a readable reason. A failure without message gives an empty
  // string.
  std::string out = result == -1 ? (error ? error : "") : "unexpected result " + std::to_string(result);
  // Only matters when the compilation succeeded against expectation; otherwise the pointer is
  // still null, which free accepts.
  free(prog.filter);
  moxel_ctxt_destroy(&ctxt);
  return out;
}

}  // namespace moxel_test
