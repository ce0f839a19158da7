/*
 * The compiler context and its registries (policies, constants, error
 * text). Internal to the compiler: callers use moxel.h.
 */
#ifndef MOXEL_CONTEXT_H
#define MOXEL_CONTEXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "moxel/includes.h"
#include "moxel/policy.h"

enum moxel_input_kind {
  MOXEL_INPUT_NONE = 0,
  MOXEL_INPUT_FILE = 1,
  MOXEL_INPUT_STRING = 2,
};

/* Name of the policy that collects the top-level statements; no identifier
 * can spell it. */
#define MOXEL_MAIN_POLICY_NAME "@main"

struct moxel_const {
  char *name;
  uint64_t value;
  struct moxel_const *next;
};

struct moxel_ctxt {
  int32_t include_depth;
  struct moxel_string_list include_paths;
  struct moxel_string_list included_files;
  struct moxel_include *include_stack;

  struct moxel_policy *policies_head;
  struct moxel_policy *policies_tail;
  struct moxel_policy *main_policy;
  int32_t default_action;          /* 0: not set */
  uint32_t target_archs;           /* 0: x86-64 only */

  int32_t input_kind;
  union {
    FILE *file;
    const char *string;
  } input;

  bool lexical_error;

  char *error;
  size_t error_len;
  size_t error_cap;

  struct moxel_const *consts_head;
  struct moxel_const *consts_tail;
};

/* Appends `policy' (taken over) to the context's list. */
void register_policy(struct moxel_ctxt *ctxt, struct moxel_policy *policy);
/* The first policy named `name', or null. */
struct moxel_policy *lookup_policy(const struct moxel_ctxt *ctxt, const char *name);
void mark_all_policies_unused(struct moxel_ctxt *ctxt);

/* The architectures to compile for: x86-64 when none is set. */
uint32_t target_archs_or_default(const struct moxel_ctxt *ctxt);

/* Appends a constant (name copied); -1 without memory. */
int register_const(struct moxel_ctxt *ctxt, const char *name, uint64_t value);
/* 0 and the value of the first constant named `name', or -1. */
int lookup_const(const struct moxel_ctxt *ctxt, const char *name, uint64_t *value);

/* Appends a printf-style message to the error text; -1 when it cannot. */
int append_error(struct moxel_ctxt *ctxt, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Scans and parses the context's input into its policies (lexer.l). 0 on
 * success; -1 after an error, or when there is no input. */
int moxel_parse(struct moxel_ctxt *ctxt);

/* Checks every system-call and argument name against the target
 * architectures; 0 or -1 with a message. */
int moxel_validate(struct moxel_ctxt *ctxt);

#endif /* MOXEL_CONTEXT_H */
