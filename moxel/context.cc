/*
 * Keeps policies and constants as linked lists in order of arrival, along with an error text that
 * grows by one message at a time. Registration appends at the tail and lookups walk from the head,
 * so of two entries with the same name the earlier one is found. Once the error text exists, it
 * stays a terminated string even when adding to it fails.
 */
#include "moxel/context.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "moxel/list.h"

void register_policy(struct moxel_ctxt *ctxt, struct moxel_policy *policy) {
  list_append(ctxt->policies_head, ctxt->policies_tail, policy);
}

struct moxel_policy *lookup_policy(const struct moxel_ctxt *ctxt, const char *name) {
  for (moxel_policy *policy = ctxt->policies_head; policy; policy = policy->next) {
    if (strcmp(policy->name, name) == 0) {
      return policy;
    }
  }
  return nullptr;
}

void mark_all_policies_unused(struct moxel_ctxt *ctxt) {
  for (moxel_policy *policy = ctxt->policies_head; policy; policy = policy->next) {
    policy->used = false;
  }
}

uint32_t target_archs_or_default(const struct moxel_ctxt *ctxt) {
  return ctxt->target_archs ? ctxt->target_archs : MOXEL_ARCH_X86_64;
}

// A name already registered is accepted again, but lookup_const keeps returning the first value.
int register_const(struct moxel_ctxt *ctxt, const char *name, uint64_t value) {
  auto *constant = static_cast<moxel_const *>(calloc(1, sizeof(moxel_const)));
  if (!constant) {
    return -1;
  }
  constant->name = strdup(name);
  if (!constant->name) {
    free(constant);
    return -1;
  }
  constant->value = value;
  list_append(ctxt->consts_head, ctxt->consts_tail, constant);
  return 0;
}

int lookup_const(const struct moxel_ctxt *ctxt, const char *name, uint64_t *value) {
  for (const moxel_const *constant = ctxt->consts_head; constant; constant = constant->next) {
    if (strcmp(constant->name, name) == 0) {
      *value = constant->value;
      return 0;
    }
  }
  return -1;
}

/* Formats into the free part of the error text; the length the whole
 * message needs, or -1 when formatting fails. */
static int format_tail(moxel_ctxt *ctxt, const char *format, va_list args) {
  // append_error may format the same arguments twice, and vsnprintf uses up the list it is given,
  // so each pass works on a copy.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(ctxt->error + ctxt->error_len, ctxt->error_cap - ctxt->error_len, format, copy);
  va_end(copy);
  return n;
}

int append_error(struct moxel_ctxt *ctxt, const char *format, ...) {
  if (!ctxt->error) {
    ctxt->error = static_cast<char *>(malloc(128));
    if (!ctxt->error) {
      return -1;
    }
    ctxt->error_cap = 128;
    ctxt->error_len = 0;
    ctxt->error[0] = '\0';
  }
  va_list args;
  va_start(args, format);
  int n = format_tail(ctxt, format, args);
  // n leaves out the terminator, so n equal to the free space already means a cut-off message.
  // With cap 128 and length 100, a message of 40 characters needs 141 bytes; doubling to 256
  // covers that, and the second pass writes it whole.
  if (n >= 0 && static_cast<size_t>(n) >= ctxt->error_cap - ctxt->error_len) {
    size_t needed = ctxt->error_len + static_cast<size_t>(n) + 1;
    size_t cap = ctxt->error_cap * 2 > needed ? ctxt->error_cap * 2 : needed;
    auto *grown = static_cast<char *>(realloc(ctxt->error, cap));
    if (!grown) {
      // A failed realloc leaves the old buffer in place; ending it at the old length drops the
      // cut-off message and keeps the earlier ones.
      ctxt->error[ctxt->error_len] = '\0';
      va_end(args);
      return -1;
    }
    ctxt->error = grown;
    ctxt->error_cap = cap;
    n = format_tail(ctxt, format, args);
  }
  va_end(args);
  if (n < 0) {
    ctxt->error[ctxt->error_len] = '\0';
    return -1;
  }
  ctxt->error_len += static_cast<size_t>(n);
  return 0;
}
