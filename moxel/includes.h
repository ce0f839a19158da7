/*
 * Included policy files: the search paths tried for an #include, the list of
 * every file opened (kept for the life of the context, since locations point
 * at these names) and the stack of files being read.
 */
#ifndef MOXEL_INCLUDES_H
#define MOXEL_INCLUDES_H

#include <stdint.h>
#include <stdio.h>

struct moxel_ctxt;

/* The deepest nesting of included files. */
#define MOXEL_MAX_INCLUDE_DEPTH 16

struct moxel_string {
  char *value;
  struct moxel_string *next;
};

struct moxel_string_list {
  struct moxel_string *head;
  struct moxel_string *tail;
};

/* One included file being read. `path' is borrowed from the context's list
 * of included files. */
struct moxel_include {
  FILE *stream;
  const char *path;
  struct moxel_include *next;
};

/* Adds a directory to try, after the ones added before; -1 without memory. */
int includes_add_search_path(struct moxel_ctxt *ctxt, const char *path);

/* Opens `name' in the first search path that has it and records the path;
 * null when none does. */
struct moxel_include *includes_resolve(struct moxel_ctxt *ctxt, const char *name);

void includes_stack_push(struct moxel_ctxt *ctxt, struct moxel_include *include);
/* Closes the innermost file and removes it from the stack. */
void includes_stack_pop(struct moxel_ctxt *ctxt);
struct moxel_include *includes_stack_top(const struct moxel_ctxt *ctxt);
bool includes_stack_is_empty(const struct moxel_ctxt *ctxt);
int32_t includes_depth(const struct moxel_ctxt *ctxt);

/* Closes every file still open and frees the paths. */
void includes_free(struct moxel_ctxt *ctxt);

#endif /* MOXEL_INCLUDES_H */
