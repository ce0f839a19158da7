/*
 * Small types shared by the lexer, the parser and the policy objects:
 * source locations, identifiers with their position, and the list of custom
 * argument names a filter may declare ("read(a, b, c)").
 */
#ifndef MOXEL_PARSER_TYPES_H
#define MOXEL_PARSER_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "moxel/syscall.h"

/* Position of a token or grammar symbol: lines and columns start at 1, a
 * column counts bytes. `filename' is null for the main input, else the
 * resolved path of the included file (borrowed from the context). */
struct moxel_location {
  int32_t first_line;
  int32_t first_column;
  int32_t last_line;
  int32_t last_column;
  const char *filename;
};

/* A name as written in the policy text, kept with its position so that a
 * later check can point at it. */
struct moxel_identifier {
  char *name;
  struct moxel_location loc;
};

/* Custom argument names given in parentheses after a system call, in order. */
struct moxel_custom_args {
  uint32_t count;
  char *names[MOXEL_SYSCALL_MAX_ARGS];
};

/* Size of every custom argument: custom arguments are always 64 bits wide. */
#define MOXEL_CUSTOM_ARG_SIZE 8u

/* Returns a new identifier holding a copy of `name', or null without memory. */
struct moxel_identifier *moxel_identifier_create(const char *name,
                                                 const struct moxel_location *loc);
struct moxel_identifier *moxel_identifier_copy(const struct moxel_identifier *ident);
void moxel_identifier_destroy(struct moxel_identifier **ident);

struct moxel_custom_args *moxel_custom_args_create(void);
/* Index of `name' in the list, or -1. */
int moxel_custom_args_find(const struct moxel_custom_args *args, const char *name);
/* Appends `name' (taken over); -1 when the list is already full. */
int moxel_custom_args_add(struct moxel_custom_args *args, char *name);
void moxel_custom_args_destroy(struct moxel_custom_args **args);

#endif /* MOXEL_PARSER_TYPES_H */
