// Expression constructors, copies, identifier resolution and simplification.
#include <gtest/gtest.h>

#include <string>

#include "moxel/moxel.h"
#include "moxel/tests/dump.h"

namespace moxel_test {
namespace {

// The condition of the first filter of `text', resolved against the
// arguments of write on x86-64 (fd: 4, buf: 8, count: 8) and simplified.
std::string Simplified(const std::string &condition) {
  std::string text = "ALLOW { write { " + condition + " } }";
  moxel_ctxt *ctxt = moxel_ctxt_create();
  Parsed parsed = Parse(ctxt, text.c_str());
  // If the condition does not parse or validate, the message is returned in place of the
  // expression and shows up in the failed comparison.
  std::string out = parsed.error;
  if (parsed.result == 0) {
    const moxel_syscall_filter *filter = ctxt->main_policy->entries->head->filters->head;
    moxel_syscall_args args;
    EXPECT_EQ(syscall_spec_get_args(filter->spec, syscalls_lookup(MOXEL_ARCH_X86_64), &args), 0);
    // The filter's own expression belongs to the context and goes with it. Work is done on a copy,
    // which has to be destroyed separately.
    moxel_expr *expr = expr_copy(filter->expr);
    // Names must become arguments before simplification, so that the result is in terms of
    // `arg0/4' and the like.
    expr_resolve_identifiers(expr, &args);
    expr_simplify(expr);
    // The depth is part of the result because simplification has to keep it in step with the tree:
    // a leaf has 0 and an operator one more than its deeper operand.
    out = DumpExpr(expr) + " depth " + std::to_string(expr->depth);
    expr_destroy(&expr);
  }
  moxel_ctxt_destroy(&ctxt);
  return out;
}

TEST(Expression, Simplify) {
  // Numbers are 64 bits wide and unsigned, so -1 is the greatest value and `-1 > 1' is true. A
  // comma between conditions acts as OR: `fd == 1, 1 == 2' keeps its left side, where AND would
  // give FALSE. For the order of operands, kinds count from NUMBER as 0: a VAR (1) goes left of a
  // number, and an EQ (12) left of an AND (6), even when the AND was written first. Operands of
  // the same kind stay as written, as in `count > fd'.
  const struct {
    const char *condition;
    const char *simplified;
  } cases[] = {
      {"fd == 1", "(EQ arg0/4 1) depth 1"},
      // Numbers go to the right, comparisons are mirrored.
      {"1 == fd", "(EQ arg0/4 1) depth 1"},
      {"1 < fd", "(GT arg0/4 1) depth 1"},
      {"2 >= count", "(LE arg2/8 2) depth 1"},
      {"3 != buf", "(NEQ arg1/8 3) depth 1"},
      {"count > fd", "(GT arg2/8 arg0/4) depth 1"},
      // Comparisons of numbers fold, unsigned.
      {"1 == 1", "TRUE depth 0"},
      {"2 < 1", "FALSE depth 0"},
      {"-1 > 1", "TRUE depth 0"},
      {"(1 | 6) == 7", "TRUE depth 0"},
      {"(0xff & 0x0f) != 15", "FALSE depth 0"},
      // An argument compared with itself.
      {"fd == fd", "TRUE depth 0"},
      {"fd <= fd", "TRUE depth 0"},
      {"fd >= fd", "TRUE depth 0"},
      {"fd < fd", "FALSE depth 0"},
      {"fd > fd", "FALSE depth 0"},
      {"fd != fd", "FALSE depth 0"},
      {"fd < count", "(LT arg0/4 arg2/8) depth 1"},
      // Truth values in AND, OR and NOT.
      {"fd == 1 && 1 == 1", "(EQ arg0/4 1) depth 1"},
      {"1 == 1 && fd == 1", "(EQ arg0/4 1) depth 1"},
      {"fd == 1 && 1 == 2", "FALSE depth 0"},
      {"1 == 2 && fd == 1", "FALSE depth 0"},
      {"fd == 1 || 1 == 1", "TRUE depth 0"},
      {"fd == 1, 1 == 2", "(EQ arg0/4 1) depth 1"},
      {"1 == 2 || fd == 1", "(EQ arg0/4 1) depth 1"},
      {"1 == 1 && 2 == 2", "TRUE depth 0"},
      {"1 == 2 || 2 == 3", "FALSE depth 0"},
      {"!(1 == 1)", "FALSE depth 0"},
      {"!!(1 == 2)", "FALSE depth 0"},
      {"!(fd == 1)", "(NOT (EQ arg0/4 1)) depth 2"},
      {"!(fd == 1 && 1 == 1)", "(NOT (EQ arg0/4 1)) depth 2"},
      // Absorbing and neutral masks.
      {"(fd | 0) == 1", "(EQ arg0/4 1) depth 1"},
      {"(fd | -1) == 1", "FALSE depth 0"},
      {"(fd & 0) == 0", "TRUE depth 0"},
      {"(fd & -1) == 2", "(EQ arg0/4 2) depth 1"},
      {"(0xf0 & fd) == 0", "(EQ (BIT_AND arg0/4 240) 0) depth 2"},
      {"(fd | buf) == 0", "(EQ (BIT_OR arg0/4 arg1/8) 0) depth 2"},
      // Operands are ordered by kind, the higher kind number on the left.
      {"fd == 1 && buf == 2 || fd == 3",
       "(OR (EQ arg0/4 3) (AND (EQ arg0/4 1) (EQ arg1/8 2))) depth 3"},
      {"fd == 1 || fd == 2 && buf == 3",
       "(OR (EQ arg0/4 1) (AND (EQ arg0/4 2) (EQ arg1/8 3))) depth 3"},
      {"(fd == 1 || 1 == 1) && (buf == 2 || 3 == 4)", "(EQ arg1/8 2) depth 1"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Simplified(c.condition), c.simplified) << c.condition;
  }
}

// Names that are not arguments of the call stay identifiers.
TEST(Expression, ResolveLeavesUnknownNames) {
  moxel_location at = {1, 2, 1, 4, nullptr};
  // Each constructor takes over the nodes passed to it, so destroying the root releases the whole
  // tree.
  moxel_expr *expr = expr_create_binary(
      EXPR_AND,
      expr_create_binary(EXPR_EQ, expr_create_identifier(moxel_identifier_create("count", &at)),
                         expr_create_number(1)),
      expr_create_unary(EXPR_NOT,
                        expr_create_binary(EXPR_LT,
                                           expr_create_identifier(moxel_identifier_create("nope", &at)),
                                           expr_create_number(2))));
  // LT over two leaves has depth 1, NOT makes it 2 and AND 3; the left side has only 1.
  EXPECT_EQ(expr->depth, 3);
  // Slot 1 stays without a name. count is still found in slot 2, so the search must not end at the
  // first empty slot.
  moxel_syscall_args args = {};
  args.args[0] = {"fd", 4};
  args.args[2] = {"count", 8};
  expr_resolve_identifiers(expr, &args);
  // The unknown name sits under a NOT, which shows that the walk goes through unary nodes as well
  // and leaves the name as it was.
  EXPECT_EQ(DumpExpr(expr), "(AND (EQ arg2/8 1) (NOT (LT nope 2)))");
  expr_destroy(&expr);
  // The pointer is cleared through its address, so a second use shows up as null.
  EXPECT_EQ(expr, nullptr);
}

// A copy shares nothing with its original.
TEST(Expression, CopyIsDeep) {
  moxel_location at = {3, 4, 3, 5, "inc.pol"};
  // The constructors do not check that operands make sense together: OR over a name and a negated
  // number is enough here, as it covers a binary, a unary, an identifier and a number node.
  moxel_expr *original = expr_create_binary(
      EXPR_OR, expr_create_identifier(moxel_identifier_create("fd", &at)),
      expr_create_unary(EXPR_NOT, expr_create_number(7)));
  moxel_expr *copy = expr_copy(original);
  // Both the identifier node and its name must be new memory, or destroying one tree would leave
  // the other with dangling pointers.
  ASSERT_NE(copy->binary.left->ident, original->binary.left->ident);
  EXPECT_NE(copy->binary.left->ident->name, original->binary.left->ident->name);
  EXPECT_EQ(copy->binary.left->ident->loc.first_line, 3);
  EXPECT_STREQ(copy->binary.left->ident->loc.filename, "inc.pol");
  EXPECT_EQ(copy->depth, 2);
  // The original goes first on purpose: the dump below then reads only what the copy owns, and a
  // shared node would be a use after free.
  expr_destroy(&original);
  EXPECT_EQ(DumpExpr(copy), "(OR fd (NOT 7))");
  expr_destroy(&copy);
}

}  // namespace
}  // namespace moxel_test
