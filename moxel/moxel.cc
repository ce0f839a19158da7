/*
 * The compiler's entry points: context lifecycle, input selection and the
 * compilation steps (parse, check names per target architecture, generate).
 */
#include "moxel/moxel.h"

#include <errno.h>
#include <stdlib.h>

#include "moxel/codegen.h"
#include "moxel/context.h"
#include "moxel/list.h"

// The zero fill is itself the empty state: null lists, null error text and zero lengths, so a
// reset works on a context that never compiled.
struct moxel_ctxt *moxel_ctxt_create(void) {
  return static_cast<moxel_ctxt *>(calloc(1, sizeof(moxel_ctxt)));
}

void moxel_set_input_string(struct moxel_ctxt *ctxt, const char *text) {
  ctxt->input_kind = MOXEL_INPUT_STRING;
  ctxt->input.string = text;
}

void moxel_set_input_file(struct moxel_ctxt *ctxt, FILE *file) {
  ctxt->input_kind = MOXEL_INPUT_FILE;
  ctxt->input.file = file;
}

const char *moxel_error_msg(const struct moxel_ctxt *ctxt) {
  return ctxt->error;
}

// Leaves the selected input and the included-file list alone, which is why moxel_compile can call
// it after the caller has chosen an input. A pointer obtained from moxel_error_msg dangles
// afterwards.
void moxel_ctxt_reset(struct moxel_ctxt *ctxt) {
  list_destroy(ctxt->policies_head, ctxt->policies_tail, policy_destroy);
  ctxt->main_policy = nullptr;
  list_destroy(ctxt->consts_head, ctxt->consts_tail, [](moxel_const **constant) {
    free((*constant)->name);
    free(*constant);
  });
  free(ctxt->error);
  ctxt->error = nullptr;
  ctxt->error_len = ctxt->error_cap = 0;
  ctxt->default_action = 0;
  ctxt->lexical_error = false;
}

void moxel_ctxt_destroy(struct moxel_ctxt **ctxt) {
  if (!*ctxt) {
    return;
  }
  moxel_ctxt_reset(*ctxt);
  includes_free(*ctxt);
  free(*ctxt);
  *ctxt = nullptr;
}

/* Every filter of every policy that applies to `list''s architecture must
 * name a system call of that architecture, and its condition only that
 * call's arguments. */
static int validate_arch(moxel_ctxt *ctxt, const syscall_list *list) {
  for (const moxel_policy *policy = ctxt->policies_head; policy; policy = policy->next) {
    for (const moxel_policy_entry *entry = policy->entries->head; entry; entry = entry->next) {
      // USE entries need no descent: the policy they point at is in the context's list, so the
      // outer loop reaches it by itself.
      if (entry->kind != POLICY_ENTRY_ACTION) {
        continue;
      }
      for (const moxel_syscall_filter *filter = entry->filters->head; filter;
           filter = filter->next) {
        // A filter limited to other architectures may name a call that this one lacks, so it must
        // not be looked up here.
        if (!(filter->arch_mask & list->arch_mask)) {
          continue;
        }
        const moxel_syscall_spec *spec = filter->spec;
        // Only names are looked up; a call given by number passes with whatever number it has.
        if (spec->kind == SYSCALL_SPEC_IDENTIFIER && !syscall_lookup(list, spec->ident->name)) {
          append_error(ctxt, "%d:%d: Undefined identifier `%s'", spec->ident->loc.first_line,
                       spec->ident->loc.first_column, spec->ident->name);
          return -1;
        }
        if (!filter->expr) {
          continue;
        }
        moxel_syscall_args args;
        if (syscall_spec_get_args(spec, list, &args) != 0 ||
            validate_references_in_expr(ctxt, filter->expr, &args) != 0) {
          return -1;
        }
      }
    }
  }
  return 0;
}

int moxel_validate(struct moxel_ctxt *ctxt) {
  uint32_t archs = target_archs_or_default(ctxt);
  // Visits the set bits from lowest to highest: for 0x5 it handles 1, skips 2, handles 4 and stops
  // at 8. If bit 31 is set, the shift after it yields 0, which is still <= archs, so the test
  // against 0 is what ends the loop.
  for (uint32_t bit = 1; bit != 0 && bit <= archs; bit <<= 1) {
    if (!(archs & bit)) {
      continue;
    }
    const syscall_list *list = syscalls_lookup(bit);
    if (!list) {
      append_error(ctxt, "Cannot resolve syscall list for architecture %s\n",
                   moxel_arch_to_string(bit));
      return -1;
    }
    if (validate_arch(ctxt, list) != 0) {
      return -1;
    }
  }
  return 0;
}

int moxel_compile(struct moxel_ctxt *ctxt, struct sock_fprog *out) {
  // Checked before the reset, so a null `out' leaves the context and its previous error text as
  // they were.
  if (!out) {
    errno = EINVAL;
    return -EINVAL;
  }
  moxel_ctxt_reset(ctxt);
  // The order matters: validation walks the lists that parsing built, and rule building silently
  // skips names it cannot resolve, so they have to be reported here.
  if (moxel_parse(ctxt) != 0 || moxel_validate(ctxt) != 0) {
    return -1;
  }
  return compile_policy(ctxt, out);
}
