/*
 * Rule sets for code generation: one rule per range of system-call numbers,
 * sorted, merged and completed so that the ranges cover every number.
 *
 * add_policy_rules flattens a policy for one architecture into one rule per
 * (system call, filter), in text order after USE expansion; the priority
 * keeps that order through the sort. normalize_rules then gives each number
 * exactly one rule: a plain action, or an ordered chain of conditions that
 * ends in an unconditional entry. Internal to the compiler.
 */
#ifndef MOXEL_RANGE_RULES_H
#define MOXEL_RANGE_RULES_H

#include <stddef.h>
#include <stdint.h>

#include "moxel/policy.h"
#include "moxel/syscall.h"

/* The action of a rule whose outcome depends on its condition entries. */
#define RANGE_RULE_CONDITIONAL INT32_MIN

/* One step of a condition chain; a null expression always holds. */
struct range_cond {
  struct moxel_expr *expr; /* owned */
  int32_t action;
};

struct range_rule {
  uint32_t first;
  uint32_t last;
  int32_t action; /* an action code, or RANGE_RULE_CONDITIONAL */
  int32_t priority;
  struct range_cond *conds;
  size_t conds_count;
  size_t conds_cap;
};

struct range_rules {
  struct range_rule *rules;
  size_t count;
  size_t cap;
};

/* An empty set, or null without memory. */
struct range_rules *range_rules_create(void);
/* Frees the rules with their condition expressions and nulls the pointer. */
void range_rules_destroy(struct range_rules **rules);

/* Appends the rules of `policy' for the architecture of `list'; every
 * policy's `used' flag must be clear before the first call. -1 without
 * memory. */
int add_policy_rules(struct range_rules *rules, struct moxel_policy *policy,
                     const struct syscall_list *list);

/* qsort order: first number (unsigned), then priority. */
int by_syscall_and_priority(const void *a, const void *b);

/* Sorts, merges and completes the set into contiguous ranges covering every
 * number, with `default_action' wherever no rule applies. -1 without
 * memory. */
int normalize_rules(struct range_rules *rules, int32_t default_action);

/* Whether the chain of `rule' already ends in an entry that always holds. */
bool range_rule_is_final(const struct range_rule *rule);

#endif /* MOXEL_RANGE_RULES_H */
