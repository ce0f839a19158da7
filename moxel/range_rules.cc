/*
 * Turns a policy into an array of number ranges and then closes the gaps between them. The first
 * stage walks the entries, following USE, and appends single-number rules whose conditions are
 * private copies specialised for one architecture. The second sorts them and folds them into a new
 * array, joining rules of one number into a chain and neighbours with the same plain action into
 * one range. Condition expressions are moved between rules rather than copied, so at each step
 * exactly one rule must own them.
 */
#include "moxel/range_rules.h"

#include <stdlib.h>

/* Makes room for `need' items in a malloc'ed array: `initial' items at
 * first, then twice the capacity or `need' when that is larger. */
template <typename T>
static bool reserve(T **items, size_t *cap, size_t need, size_t initial) {
  // With 16 slots full, a need of 17 grows the array to 32. When realloc fails, the old array and
  // capacity stay valid and the caller still owns them.
  if (need <= *cap) {
    return true;
  }
  size_t grown = *cap ? *cap * 2 : initial;
  if (grown < need) {
    grown = need;
  }
  auto *moved = static_cast<T *>(realloc(*items, grown * sizeof(T)));
  if (!moved) {
    return false;
  }
  *items = moved;
  *cap = grown;
  return true;
}

// Frees what the rule holds but not the rule, which is an element of an array or a local copy. The
// reset fields make a second release harmless.
static void rule_release(range_rule *rule) {
  for (size_t i = 0; i < rule->conds_count; i++) {
    expr_destroy(&rule->conds[i].expr);
  }
  free(rule->conds);
  rule->conds = nullptr;
  rule->conds_count = rule->conds_cap = 0;
}

// Takes over `expr' only on success; after -1 the caller still has to destroy it.
static int rule_add_cond(range_rule *rule, moxel_expr *expr, int32_t action) {
  if (!reserve(&rule->conds, &rule->conds_cap, rule->conds_count + 1, 4)) {
    return -1;
  }
  rule->conds[rule->conds_count++] = {expr, action};
  return 0;
}

struct range_rules *range_rules_create(void) {
  return static_cast<range_rules *>(calloc(1, sizeof(range_rules)));
}

void range_rules_destroy(struct range_rules **rules) {
  if (!*rules) {
    return;
  }
  for (size_t i = 0; i < (*rules)->count; i++) {
    rule_release(&(*rules)->rules[i]);
  }
  free((*rules)->rules);
  free(*rules);
  *rules = nullptr;
}

/* Appends [nr, nr] with the next priority; takes over `expr' (null for an
 * unconditional rule), also on failure. */
static int append_rule(range_rules *rules, uint32_t nr, int32_t action, moxel_expr *expr) {
  if (!reserve(&rules->rules, &rules->cap, rules->count + 1, 16)) {
    expr_destroy(&expr);
    return -1;
  }
  range_rule *rule = &rules->rules[rules->count++];
  *rule = {};
  rule->first = rule->last = nr;
  // The count is already incremented, so priorities start at 1 and rise in order of appending.
  rule->priority = static_cast<int32_t>(rules->count);
  if (!expr) {
    rule->action = action;
    return 0;
  }
  rule->action = RANGE_RULE_CONDITIONAL;
  if (rule_add_cond(rule, expr, action) != 0) {
    expr_destroy(&expr);
    return -1;
  }
  return 0;
}

/* One rule per filter of an ACTION entry that applies to the architecture;
 * a condition is resolved and simplified on a copy first, and one that can
 * never hold makes no rule. */
static int add_entry_rules(range_rules *rules, const moxel_policy_entry *entry,
                           const syscall_list *list) {
  for (const moxel_syscall_filter *filter = entry->filters->head; filter; filter = filter->next) {
    if (!(filter->arch_mask & list->arch_mask)) {
      continue;
    }
    int64_t nr = syscall_spec_get_syscall_nr(filter->spec, list);
    if (nr < 0) {
      continue; /* rejected by validation already */
    }
    moxel_expr *expr = nullptr;
    if (filter->expr) {
      moxel_syscall_args args;
      // The result can be ignored: this fails only for a name not in the list, and the number
      // lookup above has ruled that out.
      syscall_spec_get_args(filter->spec, list, &args);
      // Resolving depends on this architecture's arguments, so the policy keeps its own expression
      // for the next architecture.
      expr = expr_copy(filter->expr);
      if (!expr) {
        return -1;
      }
      expr_resolve_identifiers(expr, &args);
      expr_simplify(expr);
      if (expr->kind == EXPR_FALSE) {
        expr_destroy(&expr);
        continue;
      }
      // A condition that always holds is dropped, so append_rule sees null and records a plain
      // action that can end a chain or merge with neighbours.
      if (expr->kind == EXPR_TRUE) {
        expr_destroy(&expr);
      }
    }
    if (append_rule(rules, static_cast<uint32_t>(nr), entry->action, expr) != 0) {
      return -1;
    }
  }
  return 0;
}

// Expands USE depth-first with an explicit stack instead of recursion. For entries "USE a; X", X
// is pushed, the entries of a are walked, then X is popped, so rules come out in text order.
int add_policy_rules(struct range_rules *rules, struct moxel_policy *policy,
                     const struct syscall_list *list) {
  /* The rest of every entry list that a USE interrupted. */
  moxel_policy_entry **stack = nullptr;
  size_t depth = 0;
  size_t cap = 0;
  int result = 0;
  moxel_policy_entry *entry = policy->entries->head;
  for (;;) {
    if (!entry) {
      if (depth == 0) {
        break;
      }
      entry = stack[--depth];
      continue;
    }
    if (entry->kind == POLICY_ENTRY_ACTION) {
      if (add_entry_rules(rules, entry, list) != 0) {
        result = -1;
        break;
      }
      entry = entry->next;
      continue;
    }
    // Each used policy is expanded once, which also ends cycles. The flags are left set, so they
    // must be cleared before building rules for another architecture.
    if (entry->used->used) {
      entry = entry->next;
      continue;
    }
    entry->used->used = true;
    // Only non-null remainders are pushed, so a popped entry can be processed directly.
    if (entry->next) {
      if (!reserve(&stack, &cap, depth + 1, 16)) {
        result = -1;
        break;
      }
      stack[depth++] = entry->next;
    }
    entry = entry->used->entries->head;
  }
  free(stack);
  return result;
}

int by_syscall_and_priority(const void *a, const void *b) {
  const auto *l = static_cast<const range_rule *>(a);
  const auto *r = static_cast<const range_rule *>(b);
  // Compared rather than subtracted, because a difference of unsigned 32-bit numbers does not fit
  // an int. qsort need not be stable, so the priority has to settle ties.
  if (l->first != r->first) {
    return l->first < r->first ? -1 : 1;
  }
  if (l->priority != r->priority) {
    return l->priority < r->priority ? -1 : 1;
  }
  return 0;
}

bool range_rule_is_final(const struct range_rule *rule) {
  if (rule->action != RANGE_RULE_CONDITIONAL) {
    return true;
  }
  // A conditional rule without entries decides nothing, so it still needs a closing one.
  if (rule->conds_count == 0) {
    return false;
  }
  const moxel_expr *last = rule->conds[rule->conds_count - 1].expr;
  return !last || last->kind == EXPR_TRUE;
}

static range_rule default_rule(uint32_t first, uint32_t last, int32_t action) {
  range_rule rule = {};
  rule.first = first;
  rule.last = last;
  rule.action = action;
  return rule;
}

/* Adds the rules of the same number as `prev' to its chain: conditions in
 * priority order, and nothing after the first entry that always holds. */
static int join_same_number(range_rule *prev, range_rule *cur) {
  int result = 0;
  // The earlier rules already decide each case for this number, so the later one could never take
  // effect and is discarded.
  if (range_rule_is_final(prev)) {
    rule_release(cur);
  } else if (cur->action == RANGE_RULE_CONDITIONAL) {
    for (size_t i = 0; i < cur->conds_count; i++) {
      if (result == 0 && rule_add_cond(prev, cur->conds[i].expr, cur->conds[i].action) == 0) {
        // The expression now belongs to `prev'. Clearing it here lets rule_release free only the
        // array, while an entry that could not be moved is still destroyed.
        cur->conds[i].expr = nullptr;
      } else {
        result = -1;
      }
    }
    rule_release(cur);
  } else {
    // A plain action after conditions becomes the entry with a null expression that closes the
    // chain.
    result = rule_add_cond(prev, nullptr, cur->action);
  }
  return result;
}

// With default D and a single rule giving number 5 action A, the result is [0,4] D, [5,5] A,
// [6,UINT32_MAX] D: three ranges, exactly the 2 * 1 + 1 slots allocated.
int normalize_rules(struct range_rules *rules, int32_t default_action) {
  if (rules->count == 0) {
    if (!reserve(&rules->rules, &rules->cap, 1, 16)) {
      return -1;
    }
    rules->rules[rules->count++] = default_rule(0, UINT32_MAX, default_action);
    return 0;
  }
  qsort(rules->rules, rules->count, sizeof(range_rule), by_syscall_and_priority);

  /* Every kept rule may need a default rule before it, and one more may
   * close the set at the top. */
  size_t cap = 2 * rules->count + 1;
  auto *out = static_cast<range_rule *>(malloc(cap * sizeof(range_rule)));
  if (!out) {
    return -1;
  }
  int result = 0;
  size_t n = 0;
  out[n++] = rules->rules[0];
  for (size_t i = 1; i < rules->count; i++) {
    // A shallow copy: from here `cur' carries the conditions, and they must end up in `out' or be
    // released.
    range_rule cur = rules->rules[i];
    range_rule *prev = &out[n - 1];
    // `prev' may be a merged range, but merged ranges have a plain action, so joining discards
    // `cur' and never attaches a condition to the other numbers.
    if (cur.first <= prev->last) {
      if (join_same_number(prev, &cur) != 0) {
        result = -1;
      }
      continue;
    }
    // The addition cannot wrap: if `prev' ended at UINT32_MAX, the test above would have caught
    // `cur'.
    if (cur.first == prev->last + 1) {
      if (prev->action != RANGE_RULE_CONDITIONAL && prev->action == cur.action) {
        prev->last = cur.last;
      } else {
        out[n++] = cur;
      }
      continue;
    }
    // Fills the gap, without an extra range where a neighbour already has the default action. With
    // default 1, rules 3:1 and 7:2 give [3,6] and [7,7]; rules 3:2 and 7:1 give [3,3] and [4,7].
    if (prev->action == default_action) {
      prev->last = cur.first - 1;
    } else if (cur.action == default_action) {
      cur.first = prev->last + 1;
    } else {
      out[n++] = default_rule(prev->last + 1, cur.first - 1, default_action);
    }
    out[n++] = cur;
  }
  if (out[0].first != 0) {
    if (out[0].action == default_action) {
      out[0].first = 0;
    } else {
      // Shifts from the end so that no element is overwritten before it is moved.
      for (size_t i = n; i > 0; i--) {
        out[i] = out[i - 1];
      }
      out[0] = default_rule(0, out[1].first - 1, default_action);
      n++;
    }
  }
  if (out[n - 1].last != UINT32_MAX) {
    if (out[n - 1].action == default_action) {
      out[n - 1].last = UINT32_MAX;
    } else {
      out[n] = default_rule(out[n - 1].last + 1, UINT32_MAX, default_action);
      n++;
    }
  }
  // Runs last because joining may still extend a chain until all rules are placed. A number whose
  // only rule is "A if c" gets a second entry with the default action.
  for (size_t i = 0; i < n; i++) {
    if (!range_rule_is_final(&out[i]) && rule_add_cond(&out[i], nullptr, default_action) != 0) {
      result = -1;
    }
  }
  // Only the array is freed, since its conditions have moved. The new one is installed even after
  // a failure, so range_rules_destroy can still release them.
  free(rules->rules);
  rules->rules = out;
  rules->count = n;
  rules->cap = cap;
  return result;
}
