/*
 * Policy objects as the parser builds them and code generation reads them.
 *
 * A policy is an ordered list of entries. A USE entry points at another
 * policy of the context; an ACTION entry holds an action code and an ordered
 * list of system-call filters, each a system call (by name or number), an optional
 * condition and the mask of architectures it applies to. Every object owns
 * what it points at, except the policy a USE entry refers to, which lives in
 * the context's list. Lists are singly linked with a tail for appending.
 */
#ifndef MOXEL_POLICY_H
#define MOXEL_POLICY_H

#include <stdint.h>

#include "moxel/expression.h"
#include "moxel/parser_types.h"
#include "moxel/syscall.h"

/* Action codes. TRAP, ERRNO and TRACE add their 16-bit value to the base. */
#define MOXEL_ACTION_KILL 1
#define MOXEL_ACTION_ALLOW 2
#define MOXEL_ACTION_LOG 3
#define MOXEL_ACTION_KILL_PROCESS 4
#define MOXEL_ACTION_USER_NOTIF 5
#define MOXEL_ACTION_TRAP 0x10000
#define MOXEL_ACTION_ERRNO 0x20000
#define MOXEL_ACTION_TRACE 0x40000
#define MOXEL_ACTION_VALUE_MAX 0xFFFFu

enum moxel_syscall_spec_kind {
  SYSCALL_SPEC_IDENTIFIER = 0,
  SYSCALL_SPEC_NUMBER = 1,
};

struct moxel_custom_arg {
  char *name;
  uint32_t size;
};

struct moxel_syscall_spec {
  int32_t kind;
  struct moxel_identifier *ident; /* SYSCALL_SPEC_IDENTIFIER */
  uint32_t nr;                    /* SYSCALL_SPEC_NUMBER */
  bool has_custom_args;
  struct moxel_custom_arg custom_args[MOXEL_SYSCALL_MAX_ARGS];
};

struct moxel_syscall_filter {
  struct moxel_syscall_spec *spec;
  struct moxel_expr *expr; /* null: no condition */
  uint32_t arch_mask;
  struct moxel_syscall_filter *next;
};

struct moxel_syscall_filters {
  struct moxel_syscall_filter *head;
  struct moxel_syscall_filter *tail;
};

enum moxel_policy_entry_kind {
  POLICY_ENTRY_USE = 0,
  POLICY_ENTRY_ACTION = 1,
};

struct moxel_policy;

struct moxel_policy_entry {
  int32_t kind;
  struct moxel_policy *used;              /* POLICY_ENTRY_USE, not owned */
  int32_t action;                         /* POLICY_ENTRY_ACTION */
  struct moxel_syscall_filters *filters;  /* POLICY_ENTRY_ACTION, never null */
  struct moxel_policy_entry *next;
};

struct moxel_policy_entries {
  struct moxel_policy_entry *head;
  struct moxel_policy_entry *tail;
};

struct moxel_policy {
  char *name;
  struct moxel_policy_entries *entries; /* never null */
  bool used;                            /* set while code generation expands USE */
  struct moxel_policy *next;
};

/* Constructors return null without memory; what they would take over is
 * then destroyed, so the caller never owns it afterwards. */

/* Copies `name', takes over `entries' (null: none). */
struct moxel_policy *policy_create(const char *name, struct moxel_policy_entries *entries);
/* Takes over `filters' (null: none). */
struct moxel_policy_entry *policy_action_create(int32_t action,
                                                struct moxel_syscall_filters *filters);
struct moxel_policy_entry *policy_use_create(struct moxel_policy *used);
void policy_destroy(struct moxel_policy **policy);
void policy_entry_destroy(struct moxel_policy_entry **entry);

struct moxel_policy_entries *policy_entries_create(void);
void policy_entries_append(struct moxel_policy_entries *entries, struct moxel_policy_entry *entry);
/* Moves every entry of `from' to the end of `to'; `from' is left empty. */
void policy_entries_splice(struct moxel_policy_entries *to, struct moxel_policy_entries *from);
void policy_entries_destroy(struct moxel_policy_entries **entries);

/* Takes over `ident'. */
struct moxel_syscall_spec *syscall_spec_create_identifier(struct moxel_identifier *ident);
/* A system call given by its number. */
struct moxel_syscall_spec *syscall_spec_create_custom(uint32_t nr);
/* Takes over the names of `args' (null or empty: the call has no arguments)
 * and destroys the list. */
void syscall_spec_set_custom_args(struct moxel_syscall_spec *spec, struct moxel_custom_args *args);
/* The system-call number on the architecture of `list', or -1 for a name
 * that the list does not hold. */
int64_t syscall_spec_get_syscall_nr(const struct moxel_syscall_spec *spec,
                                    const struct syscall_list *list);
/* Fills `out' with the argument names and sizes: the custom arguments, the
 * row of `list' for a name, or nothing for a number. -1 for a name that the
 * list does not hold. */
int syscall_spec_get_args(const struct moxel_syscall_spec *spec, const struct syscall_list *list,
                          struct moxel_syscall_args *out);
void syscall_spec_destroy(struct moxel_syscall_spec **spec);

/* Takes over `spec' and `expr'; a mask of 0 means every architecture. */
struct moxel_syscall_filter *syscall_filter_create(struct moxel_syscall_spec *spec,
                                                   struct moxel_expr *expr, uint32_t arch_mask);
void syscall_filter_destroy(struct moxel_syscall_filter **filter);

struct moxel_syscall_filters *syscall_filters_create(void);
void syscall_filters_append(struct moxel_syscall_filters *filters,
                            struct moxel_syscall_filter *filter);
void syscall_filters_destroy(struct moxel_syscall_filters **filters);

#endif /* MOXEL_POLICY_H */
