/*
 * Condition expressions of system-call filters.
 *
 * The parser builds a tree of these nodes; per target architecture a copy is
 * resolved (argument names become argument references) and simplified
 * (constant parts folded, numbers moved to the right) before code generation
 * turns it into jumps. The numbering of the kinds is part of the design:
 * simplification orders operands by kind number.
 */
#ifndef MOXEL_EXPRESSION_H
#define MOXEL_EXPRESSION_H

#include <stdint.h>

#include "moxel/parser_types.h"

struct moxel_ctxt;

enum moxel_expr_kind {
  EXPR_NUMBER = 0,
  EXPR_VAR = 1,
  EXPR_IDENTIFIER = 2,
  EXPR_TRUE = 3,
  EXPR_FALSE = 4,
  EXPR_NOT = 5,
  EXPR_AND = 6,
  EXPR_OR = 7,
  EXPR_GT = 8,
  EXPR_LT = 9,
  EXPR_GE = 10,
  EXPR_LE = 11,
  EXPR_EQ = 12,
  EXPR_NEQ = 13,
  EXPR_BIT_OR = 14,
  EXPR_BIT_AND = 15,
};

/* Index of the 32-bit halves of a value in the per-word caches. */
enum moxel_expr_word {
  EXPR_WORD_HIGH = 0,
  EXPR_WORD_LOW = 1,
};

/* What code generation knows at compile time about one 32-bit word. */
struct moxel_word_cache {
  bool known;
  uint32_t value;
};

struct moxel_expr {
  int32_t kind;
  /* 0 for a leaf, else one more than the deepest operand. */
  int32_t depth;
  union {
    uint64_t number;                /* EXPR_NUMBER */
    struct {
      uint32_t index;               /* argument 0-5 */
      uint32_t size;                /* bytes: 2, 4 or 8 */
    } var;                          /* EXPR_VAR */
    struct moxel_identifier *ident; /* EXPR_IDENTIFIER */
    struct moxel_expr *operand;     /* EXPR_NOT */
    struct {
      struct moxel_expr *left;
      struct moxel_expr *right;
    } binary;                       /* EXPR_AND .. EXPR_BIT_AND */
  };
  /* Filled by code generation, indexed by moxel_expr_word. */
  struct moxel_word_cache word_cache[2];
};

/* Argument names and sizes of one system call on one architecture. */
struct moxel_syscall_args {
  struct syscall_arg args[MOXEL_SYSCALL_MAX_ARGS];
};

static inline bool expr_is_binary(int32_t kind) {
  return kind >= EXPR_AND && kind <= EXPR_BIT_AND;
}

static inline bool expr_is_comparison(int32_t kind) {
  return kind >= EXPR_GT && kind <= EXPR_NEQ;
}

/* Constructors return null without memory; on failure the operands handed
 * to them are destroyed, so the caller never owns them afterwards. */
struct moxel_expr *expr_create_number(uint64_t value);
/* Takes over `ident'. */
struct moxel_expr *expr_create_identifier(struct moxel_identifier *ident);
struct moxel_expr *expr_create_unary(int32_t kind, struct moxel_expr *operand);
struct moxel_expr *expr_create_binary(int32_t kind, struct moxel_expr *left,
                                      struct moxel_expr *right);
/* Deep copy (identifiers copied with their names); null without memory. */
struct moxel_expr *expr_copy(const struct moxel_expr *expr);
void expr_destroy(struct moxel_expr **expr);

/* Rewrites the tree in place: folds constant parts, puts numbers and truth
 * values on the right, and drops operands that cannot change the result. */
void expr_simplify(struct moxel_expr *expr);

/* Turns every identifier that names an argument into a reference to it;
 * other identifiers stay. */
void expr_resolve_identifiers(struct moxel_expr *expr, const struct moxel_syscall_args *args);

/* 0 when every identifier of the tree names one of `args'; else appends
 * "Undefined identifier" at the first one that does not and returns -1. */
int validate_references_in_expr(struct moxel_ctxt *ctxt, const struct moxel_expr *expr,
                                const struct moxel_syscall_args *args);

#endif /* MOXEL_EXPRESSION_H */
