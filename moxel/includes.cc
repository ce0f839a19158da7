/*
 * Finds include files along the search paths and keeps the open ones on a stack. includes_resolve
 * only opens and records a file; the caller has to push the result, and popping closes its stream.
 * Path strings belong to the included_files list, so they outlast the pop and stay valid until
 * includes_free.
 */
#include "moxel/includes.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "moxel/context.h"
#include "moxel/list.h"

static moxel_string *string_list_append(moxel_string_list *list, const char *value) {
  auto *item = static_cast<moxel_string *>(calloc(1, sizeof(moxel_string)));
  if (!item) {
    return nullptr;
  }
  item->value = strdup(value);
  if (!item->value) {
    free(item);
    return nullptr;
  }
  list_append(list->head, list->tail, item);
  return item;
}

static void string_list_free(moxel_string_list *list) {
  list_destroy(list->head, list->tail, [](moxel_string **item) {
    free((*item)->value);
    free(*item);
  });
}

int includes_add_search_path(struct moxel_ctxt *ctxt, const char *path) {
  return string_list_append(&ctxt->include_paths, path) ? 0 : -1;
}

struct moxel_include *includes_resolve(struct moxel_ctxt *ctxt, const char *name) {
  // Directories are tried in the order they were added: directory inc and name net give inc/net.
  // With no search path set nothing is found, since name is not tried alone.
  for (const moxel_string *dir = ctxt->include_paths.head; dir; dir = dir->next) {
    std::string path = std::string(dir->value) + "/" + name;
    FILE *stream = fopen(path.c_str(), "r");
    if (!stream) {
      continue;
    }
    /* A directory opens but cannot be read, and a read error of the scanner
     * would end the process: it counts as not found. */
    struct stat st;
    if (fstat(fileno(stream), &st) != 0 || S_ISDIR(st.st_mode)) {
      fclose(stream);
      continue;
    }
    auto *include = static_cast<moxel_include *>(calloc(1, sizeof(moxel_include)));
    const moxel_string *recorded =
        include ? string_list_append(&ctxt->included_files, path.c_str()) : nullptr;
    // Covers failure of either allocation, as free accepts a null include. The caller cannot tell
    // this null from a file that was not found.
    if (!recorded) {
      free(include);
      fclose(stream);
      return nullptr;
    }
    include->stream = stream;
    include->path = recorded->value;
    return include;
  }
  return nullptr;
}

void includes_stack_push(struct moxel_ctxt *ctxt, struct moxel_include *include) {
  include->next = ctxt->include_stack;
  ctxt->include_stack = include;
  ctxt->include_depth++;
}

void includes_stack_pop(struct moxel_ctxt *ctxt) {
  moxel_include *top = ctxt->include_stack;
  // Popping an empty stack does nothing, which keeps include_depth in step with the entries.
  if (!top) {
    return;
  }
  ctxt->include_stack = top->next;
  ctxt->include_depth--;
  fclose(top->stream);
  free(top);
}

struct moxel_include *includes_stack_top(const struct moxel_ctxt *ctxt) {
  return ctxt->include_stack;
}

bool includes_stack_is_empty(const struct moxel_ctxt *ctxt) {
  return ctxt->include_stack == nullptr;
}

int32_t includes_depth(const struct moxel_ctxt *ctxt) {
  return ctxt->include_depth;
}

void includes_free(struct moxel_ctxt *ctxt) {
  // Stack entries point at path strings held by included_files, so the stack is emptied before the
  // lists.
  while (!includes_stack_is_empty(ctxt)) {
    includes_stack_pop(ctxt);
  }
  string_list_free(&ctxt->include_paths);
  string_list_free(&ctxt->included_files);
}
