/*
 * Allocates and frees the small objects that carry names from the policy text. An identifier owns
 * a private copy of its name, while an argument list stores the very pointers it is given and
 * frees them when destroyed. The destroy functions accept a pointer to null and null the caller's
 * pointer.
 */
#include "moxel/parser_types.h"

#include <stdlib.h>
#include <string.h>

struct moxel_identifier *moxel_identifier_create(const char *name,
                                                 const struct moxel_location *loc) {
  auto *ident = static_cast<moxel_identifier *>(calloc(1, sizeof(moxel_identifier)));
  if (!ident) {
    return nullptr;
  }
  ident->name = strdup(name);
  if (!ident->name) {
    free(ident);
    return nullptr;
  }
  if (loc) {
    ident->loc = *loc;
  }
  return ident;
}

struct moxel_identifier *moxel_identifier_copy(const struct moxel_identifier *ident) {
  return moxel_identifier_create(ident->name, &ident->loc);
}

void moxel_identifier_destroy(struct moxel_identifier **ident) {
  if (!*ident) {
    return;
  }
  free((*ident)->name);
  free(*ident);
  *ident = nullptr;
}

struct moxel_custom_args *moxel_custom_args_create(void) {
  return static_cast<moxel_custom_args *>(calloc(1, sizeof(moxel_custom_args)));
}

// With duplicate names the lowest index wins, since adding does not check for them.
int moxel_custom_args_find(const struct moxel_custom_args *args, const char *name) {
  for (uint32_t i = 0; i < args->count; i++) {
    if (strcmp(args->names[i], name) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int moxel_custom_args_add(struct moxel_custom_args *args, char *name) {
  // On this failure the name is not stored, so it still belongs to the caller.
  if (args->count >= MOXEL_SYSCALL_MAX_ARGS) {
    return -1;
  }
  args->names[args->count++] = name;
  return 0;
}

void moxel_custom_args_destroy(struct moxel_custom_args **args) {
  if (!*args) {
    return;
  }
  for (uint32_t i = 0; i < (*args)->count; i++) {
    free((*args)->names[i]);
  }
  free(*args);
  *args = nullptr;
}
