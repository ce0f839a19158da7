/*
 * Builds, links and tears down the tree of policies, entries, filters and call specs, and answers
 * what number and arguments a spec has on a given architecture. Ownership runs strictly downwards:
 * destroying a policy destroys its entries, their filters, and each filter's spec and condition.
 * Constructors that take over children destroy them when allocation fails, so a caller can pass
 * freshly built parts without cleaning up. The append and splice functions relink existing nodes,
 * so a node can be in only one list at a time.
 */
#include "moxel/policy.h"

#include <stdlib.h>
#include <string.h>

#include "moxel/list.h"

template <typename T>
static T *zalloc() {
  return static_cast<T *>(calloc(1, sizeof(T)));
}

struct moxel_policy *policy_create(const char *name, struct moxel_policy_entries *entries) {
  auto *policy = zalloc<moxel_policy>();
  if (!policy) {
    policy_entries_destroy(&entries);
    return nullptr;
  }
  policy->entries = entries ? entries : policy_entries_create();
  policy->name = strdup(name);
  // Either allocation may have failed. policy_destroy copes with a half-built policy and nulls the
  // local pointer, so the return below then yields null.
  if (!policy->name || !policy->entries) {
    policy_destroy(&policy);
  }
  return policy;
}

struct moxel_policy_entry *policy_action_create(int32_t action,
                                                struct moxel_syscall_filters *filters) {
  auto *entry = zalloc<moxel_policy_entry>();
  if (!entry) {
    syscall_filters_destroy(&filters);
    return nullptr;
  }
  entry->kind = POLICY_ENTRY_ACTION;
  entry->action = action;
  entry->filters = filters ? filters : syscall_filters_create();
  // Reached only when no filters were passed in and creating an empty list failed, so the entry
  // owns nothing else yet.
  if (!entry->filters) {
    free(entry);
    return nullptr;
  }
  return entry;
}

// The entry's `filters' stays null, so code must check the kind before reading it. `used' is
// borrowed and is not freed with the entry.
struct moxel_policy_entry *policy_use_create(struct moxel_policy *used) {
  auto *entry = zalloc<moxel_policy_entry>();
  if (entry) {
    entry->kind = POLICY_ENTRY_USE;
    entry->used = used;
  }
  return entry;
}

void policy_destroy(struct moxel_policy **policy) {
  if (!*policy) {
    return;
  }
  free((*policy)->name);
  policy_entries_destroy(&(*policy)->entries);
  free(*policy);
  *policy = nullptr;
}

void policy_entry_destroy(struct moxel_policy_entry **entry) {
  if (!*entry) {
    return;
  }
  syscall_filters_destroy(&(*entry)->filters);
  free(*entry);
  *entry = nullptr;
}

struct moxel_policy_entries *policy_entries_create(void) {
  return zalloc<moxel_policy_entries>();
}

void policy_entries_append(struct moxel_policy_entries *entries, struct moxel_policy_entry *entry) {
  list_append(entries->head, entries->tail, entry);
}

// Relinks in constant time without copying entries. The container `from' itself survives and still
// has to be destroyed by its owner.
void policy_entries_splice(struct moxel_policy_entries *to, struct moxel_policy_entries *from) {
  // Without this return an empty `from' would set `to->tail' to null while `to->head' still held
  // entries, and the next append would overwrite the head and lose them.
  if (!from->head) {
    return;
  }
  if (to->tail) {
    to->tail->next = from->head;
  } else {
    to->head = from->head;
  }
  to->tail = from->tail;
  // Both lists would otherwise own the same entries, and destroying both would free them twice.
  from->head = from->tail = nullptr;
}

void policy_entries_destroy(struct moxel_policy_entries **entries) {
  if (!*entries) {
    return;
  }
  list_destroy((*entries)->head, (*entries)->tail, policy_entry_destroy);
  free(*entries);
  *entries = nullptr;
}

struct moxel_syscall_spec *syscall_spec_create_identifier(struct moxel_identifier *ident) {
  auto *spec = zalloc<moxel_syscall_spec>();
  if (!spec) {
    moxel_identifier_destroy(&ident);
    return nullptr;
  }
  spec->kind = SYSCALL_SPEC_IDENTIFIER;
  spec->ident = ident;
  return spec;
}

struct moxel_syscall_spec *syscall_spec_create_custom(uint32_t nr) {
  auto *spec = zalloc<moxel_syscall_spec>();
  if (spec) {
    spec->kind = SYSCALL_SPEC_NUMBER;
    spec->nr = nr;
  }
  return spec;
}

static void release_custom_args(moxel_syscall_spec *spec) {
  for (moxel_custom_arg &arg : spec->custom_args) {
    free(arg.name);
    arg = {};
  }
}

void syscall_spec_set_custom_args(struct moxel_syscall_spec *spec, struct moxel_custom_args *args) {
  release_custom_args(spec);
  // Set even for a null list: it separates "declared with no arguments" from "not declared", where
  // the architecture's table row applies.
  spec->has_custom_args = true;
  if (!args) {
    return;
  }
  for (uint32_t i = 0; i < args->count; i++) {
    spec->custom_args[i].name = args->names[i];
    spec->custom_args[i].size = MOXEL_CUSTOM_ARG_SIZE;
    // The spec owns the name now. Clearing the slot and the count keeps the list's destructor from
    // freeing it.
    args->names[i] = nullptr;
  }
  args->count = 0;
  moxel_custom_args_destroy(&args);
}

// The signed 64-bit result keeps -1 distinct from each 32-bit number: 0xFFFFFFFF comes back as
// 4294967295.
int64_t syscall_spec_get_syscall_nr(const struct moxel_syscall_spec *spec,
                                    const struct syscall_list *list) {
  if (spec->kind == SYSCALL_SPEC_NUMBER) {
    return spec->nr;
  }
  const syscall_descriptor *row = syscall_lookup(list, spec->ident->name);
  return row ? static_cast<int64_t>(row->nr) : -1;
}

int syscall_spec_get_args(const struct moxel_syscall_spec *spec, const struct syscall_list *list,
                          struct moxel_syscall_args *out) {
  *out = {};
  // Custom arguments come first, so they replace the table row of a named call and give a numbered
  // call its only arguments. The names are borrowed from the spec, so `out' must not outlive it.
  // Unused slots have a null name and size 0.
  if (spec->has_custom_args) {
    for (uint32_t i = 0; i < MOXEL_SYSCALL_MAX_ARGS; i++) {
      out->args[i].name = spec->custom_args[i].name;
      out->args[i].size = spec->custom_args[i].size;
    }
    return 0;
  }
  if (spec->kind == SYSCALL_SPEC_NUMBER) {
    return 0;
  }
  const syscall_descriptor *row = syscall_lookup(list, spec->ident->name);
  if (!row) {
    return -1;
  }
  for (uint32_t i = 0; i < MOXEL_SYSCALL_MAX_ARGS; i++) {
    out->args[i] = row->args[i];
  }
  return 0;
}

void syscall_spec_destroy(struct moxel_syscall_spec **spec) {
  if (!*spec) {
    return;
  }
  moxel_identifier_destroy(&(*spec)->ident);
  release_custom_args(*spec);
  free(*spec);
  *spec = nullptr;
}

struct moxel_syscall_filter *syscall_filter_create(struct moxel_syscall_spec *spec,
                                                   struct moxel_expr *expr, uint32_t arch_mask) {
  auto *filter = zalloc<moxel_syscall_filter>();
  if (!filter) {
    syscall_spec_destroy(&spec);
    expr_destroy(&expr);
    return nullptr;
  }
  filter->spec = spec;
  filter->expr = expr;
  // Users test the mask with a bitwise and, so a stored 0 would match no architecture at all.
  filter->arch_mask = arch_mask ? arch_mask : MOXEL_ARCH_ALL;
  return filter;
}

void syscall_filter_destroy(struct moxel_syscall_filter **filter) {
  if (!*filter) {
    return;
  }
  syscall_spec_destroy(&(*filter)->spec);
  expr_destroy(&(*filter)->expr);
  free(*filter);
  *filter = nullptr;
}

struct moxel_syscall_filters *syscall_filters_create(void) {
  return zalloc<moxel_syscall_filters>();
}

void syscall_filters_append(struct moxel_syscall_filters *filters,
                            struct moxel_syscall_filter *filter) {
  list_append(filters->head, filters->tail, filter);
}

void syscall_filters_destroy(struct moxel_syscall_filters **filters) {
  if (!*filters) {
    return;
  }
  list_destroy((*filters)->head, (*filters)->tail, syscall_filter_destroy);
  free(*filters);
  *filters = nullptr;
}
