/*
 * Builds, copies, rewrites and checks condition trees whose nodes own their children.
 * expr_resolve_identifiers turns argument names into EXPR_VAR nodes, and expr_simplify works
 * bottom-up, folding results into the node that held them, so a pointer to the root stays good.
 * Resolving comes first, since simplification can only match an argument with itself between
 * EXPR_VAR nodes. The payload is a union read according to kind, so the two must change together.
 */
#include "moxel/expression.h"

#include <stdlib.h>
#include <string.h>

#include "moxel/context.h"

static struct moxel_expr *expr_alloc(int32_t kind) {
  auto *expr = static_cast<moxel_expr *>(calloc(1, sizeof(moxel_expr)));
  if (expr) {
    expr->kind = kind;
  }
  return expr;
}

struct moxel_expr *expr_create_number(uint64_t value) {
  moxel_expr *expr = expr_alloc(EXPR_NUMBER);
  if (expr) {
    expr->number = value;
  }
  return expr;
}

struct moxel_expr *expr_create_identifier(struct moxel_identifier *ident) {
  moxel_expr *expr = expr_alloc(EXPR_IDENTIFIER);
  if (!expr) {
    moxel_identifier_destroy(&ident);
    return nullptr;
  }
  expr->ident = ident;
  return expr;
}

struct moxel_expr *expr_create_unary(int32_t kind, struct moxel_expr *operand) {
  moxel_expr *expr = expr_alloc(kind);
  if (!expr) {
    expr_destroy(&operand);
    return nullptr;
  }
  expr->operand = operand;
  expr->depth = operand->depth + 1;
  return expr;
}

static int32_t max_depth(const moxel_expr *left, const moxel_expr *right) {
  return left->depth > right->depth ? left->depth : right->depth;
}

struct moxel_expr *expr_create_binary(int32_t kind, struct moxel_expr *left,
                                      struct moxel_expr *right) {
  moxel_expr *expr = expr_alloc(kind);
  if (!expr) {
    expr_destroy(&left);
    expr_destroy(&right);
    return nullptr;
  }
  expr->binary.left = left;
  expr->binary.right = right;
  expr->depth = max_depth(left, right) + 1;
  return expr;
}

struct moxel_expr *expr_copy(const struct moxel_expr *expr) {
  auto *copy = static_cast<moxel_expr *>(malloc(sizeof(moxel_expr)));
  if (!copy) {
    return nullptr;
  }
  *copy = *expr;
  // The struct assignment has copied the owned pointers too, so each is replaced by a deep copy;
  // otherwise both trees would free the same child. Numbers, argument references and truth values
  // need nothing more.
  if (expr->kind == EXPR_IDENTIFIER) {
    copy->ident = moxel_identifier_copy(expr->ident);
    if (!copy->ident) {
      free(copy);
      return nullptr;
    }
  } else if (expr->kind == EXPR_NOT) {
    copy->operand = expr_copy(expr->operand);
    if (!copy->operand) {
      free(copy);
      return nullptr;
    }
  } else if (expr_is_binary(expr->kind)) {
    copy->binary.left = expr_copy(expr->binary.left);
    copy->binary.right = copy->binary.left ? expr_copy(expr->binary.right) : nullptr;
    // Null here means that either side failed. The left copy may be null as well, which
    // expr_destroy accepts.
    if (!copy->binary.right) {
      expr_destroy(&copy->binary.left);
      free(copy);
      return nullptr;
    }
  }
  return copy;
}

/* Frees what the node owns, leaving the node itself allocated. */
static void expr_release_payload(moxel_expr *expr) {
  if (expr->kind == EXPR_IDENTIFIER) {
    moxel_identifier_destroy(&expr->ident);
  } else if (expr->kind == EXPR_NOT) {
    expr_destroy(&expr->operand);
  } else if (expr_is_binary(expr->kind)) {
    expr_destroy(&expr->binary.left);
    expr_destroy(&expr->binary.right);
  }
}

void expr_destroy(struct moxel_expr **expr) {
  if (!*expr) {
    return;
  }
  expr_release_payload(*expr);
  free(*expr);
  *expr = nullptr;
}

/* The node becomes the leaf `kind' (with `value' for a number); whatever it
 * held is destroyed. */
static void expr_become_leaf(moxel_expr *expr, int32_t kind, uint64_t value) {
  // The release has to come before the memset, which wipes the child pointers. The memset also
  // resets depth to 0, as a leaf requires.
  expr_release_payload(expr);
  memset(expr, 0, sizeof(*expr));
  expr->kind = kind;
  expr->number = kind == EXPR_NUMBER ? value : 0;
}

static void expr_become_truth(moxel_expr *expr, bool value) {
  expr_become_leaf(expr, value ? EXPR_TRUE : EXPR_FALSE, 0);
}

/* The binary node is replaced by its left operand; the right one is dropped. */
static void expr_become_left(moxel_expr *expr) {
  moxel_expr *left = expr->binary.left;
  // The right operand goes first, as the assignment below overwrites the pointer to it. That
  // assignment is shallow, so only the shell of the left node is freed: its children now hang from
  // expr.
  expr_destroy(&expr->binary.right);
  *expr = *left;
  free(left);
}

// Swapping the operands must turn an ordering around: 5 LT x becomes x GT 5. The other kinds, such
// as EQ, AND and BIT_OR, do not depend on operand order and stay.
static int32_t mirror(int32_t kind) {
  switch (kind) {
    case EXPR_GT: return EXPR_LT;
    case EXPR_LT: return EXPR_GT;
    case EXPR_GE: return EXPR_LE;
    case EXPR_LE: return EXPR_GE;
    default: return kind;
  }
}

static void fold_numbers(moxel_expr *expr) {
  // Both values are read before folding, since expr_become_leaf frees the operand nodes. 6 BIT_AND
  // 3 becomes the number 2, and 6 GT 3 becomes EXPR_TRUE.
  uint64_t l = expr->binary.left->number;
  uint64_t r = expr->binary.right->number;
  switch (expr->kind) {
    case EXPR_BIT_OR: expr_become_leaf(expr, EXPR_NUMBER, l | r); return;
    case EXPR_BIT_AND: expr_become_leaf(expr, EXPR_NUMBER, l & r); return;
    case EXPR_GT: expr_become_truth(expr, l > r); return;
    case EXPR_LT: expr_become_truth(expr, l < r); return;
    case EXPR_GE: expr_become_truth(expr, l >= r); return;
    case EXPR_LE: expr_become_truth(expr, l <= r); return;
    case EXPR_EQ: expr_become_truth(expr, l == r); return;
    case EXPR_NEQ: expr_become_truth(expr, l != r); return;
    default: return; /* AND and OR never hold numbers */
  }
}

static void simplify_binary(moxel_expr *expr) {
  expr_simplify(expr->binary.left);
  expr_simplify(expr->binary.right);
  if (expr->binary.left->kind == EXPR_NUMBER && expr->binary.right->kind == EXPR_NUMBER) {
    fold_numbers(expr);
    return;
  }
  // Puts the higher kind number on the left, so a lone number (0) ends up on the right, and truth
  // values (3, 4) go to the right of NOT, AND, OR and comparisons. The cases below rely on this
  // when they look for a constant on the right only.
  if (expr->binary.left->kind < expr->binary.right->kind) {
    moxel_expr *left = expr->binary.left;
    expr->binary.left = expr->binary.right;
    expr->binary.right = left;
    expr->kind = mirror(expr->kind);
  }
  const moxel_expr *left = expr->binary.left;
  const moxel_expr *right = expr->binary.right;
  switch (expr->kind) {
    case EXPR_AND:
      // Both sides are tested because FALSE (4) sorts to the left of TRUE (3).
      if (left->kind == EXPR_FALSE || right->kind == EXPR_FALSE) {
        expr_become_truth(expr, false);
      } else if (right->kind == EXPR_TRUE) {
        expr_become_left(expr);
      }
      return;
    case EXPR_OR:
      if (left->kind == EXPR_TRUE || right->kind == EXPR_TRUE) {
        expr_become_truth(expr, true);
      } else if (right->kind == EXPR_FALSE) {
        expr_become_left(expr);
      }
      return;
    case EXPR_BIT_OR:
      if (right->kind == EXPR_NUMBER && right->number == UINT64_MAX) {
        expr_become_leaf(expr, EXPR_NUMBER, UINT64_MAX);
      } else if (right->kind == EXPR_NUMBER && right->number == 0) {
        expr_become_left(expr);
      }
      return;
    case EXPR_BIT_AND:
      if (right->kind == EXPR_NUMBER && right->number == 0) {
        expr_become_leaf(expr, EXPR_NUMBER, 0);
      } else if (right->kind == EXPR_NUMBER && right->number == UINT64_MAX) {
        expr_become_left(expr);
      }
      return;
    default:
      break;
  }
  // An argument compared with itself has a fixed result: GE, LE and EQ hold, while GT, LT and NEQ
  // do not.
  if (left->kind == EXPR_VAR && right->kind == EXPR_VAR && left->var.index == right->var.index) {
    int32_t kind = expr->kind;
    expr_become_truth(expr, kind == EXPR_GE || kind == EXPR_LE || kind == EXPR_EQ);
  }
}

void expr_simplify(struct moxel_expr *expr) {
  if (expr->kind == EXPR_NOT) {
    expr_simplify(expr->operand);
    if (expr->operand->kind == EXPR_TRUE || expr->operand->kind == EXPR_FALSE) {
      // The new value is worked out before the call, so the operand is read before
      // expr_become_truth frees it.
      expr_become_truth(expr, expr->operand->kind == EXPR_FALSE);
    } else {
      expr->depth = expr->operand->depth + 1;
    }
  } else if (expr_is_binary(expr->kind)) {
    simplify_binary(expr);
    // The node may by now be a leaf or its former left operand, which brought its own depth along.
    // If it is still binary, its operands may have become shallower, so the depth is taken afresh.
    if (expr_is_binary(expr->kind)) {
      expr->depth = max_depth(expr->binary.left, expr->binary.right) + 1;
    }
  }
}

void expr_resolve_identifiers(struct moxel_expr *expr, const struct moxel_syscall_args *args) {
  if (expr->kind == EXPR_NOT) {
    expr_resolve_identifiers(expr->operand, args);
  } else if (expr_is_binary(expr->kind)) {
    expr_resolve_identifiers(expr->binary.left, args);
    expr_resolve_identifiers(expr->binary.right, args);
  } else if (expr->kind == EXPR_IDENTIFIER) {
    for (uint32_t i = 0; i < MOXEL_SYSCALL_MAX_ARGS; i++) {
      const syscall_arg &arg = args->args[i];
      if (arg.name && strcmp(arg.name, expr->ident->name) == 0) {
        // ident and var share the union, so the identifier is destroyed while its pointer is
        // intact, before var.index overwrites it.
        moxel_identifier_destroy(&expr->ident);
        expr->kind = EXPR_VAR;
        expr->var.index = i;
        expr->var.size = arg.size;
        return;
      }
    }
  }
}

static bool names_argument(const moxel_syscall_args *args, const char *name) {
  for (uint32_t i = 0; i < MOXEL_SYSCALL_MAX_ARGS && args->args[i].name; i++) {
    if (strcmp(args->args[i].name, name) == 0) {
      return true;
    }
  }
  return false;
}

int validate_references_in_expr(struct moxel_ctxt *ctxt, const struct moxel_expr *expr,
                                const struct moxel_syscall_args *args) {
  if (expr->kind == EXPR_NOT) {
    return validate_references_in_expr(ctxt, expr->operand, args);
  }
  if (expr_is_binary(expr->kind)) {
    if (validate_references_in_expr(ctxt, expr->binary.left, args) != 0) {
      return -1;
    }
    return validate_references_in_expr(ctxt, expr->binary.right, args);
  }
  // The walk goes left before right and stops at the first unknown name, so one call adds at most
  // one message. The result is -1 even if append_error cannot store it.
  if (expr->kind == EXPR_IDENTIFIER && !names_argument(args, expr->ident->name)) {
    append_error(ctxt, "%d:%d: Undefined identifier `%s'\n", expr->ident->loc.first_line,
                 expr->ident->loc.first_column, expr->ident->name);
    return -1;
  }
  return 0;
}
