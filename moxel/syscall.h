/*
 * Architectures known to the policy compiler and their system-call tables.
 *
 * Every architecture has one bit (used in target masks and in ON guards), the
 * kernel's audit architecture value (checked by the generated program) and a
 * read-only list of its system calls with their numbers and their named, sized
 * arguments. The lists themselves live in the generated units
 * syscalls_<arch>.cc; this header and syscall.cc hold the descriptors and the
 * lookups. Plain C declarations, usable from C and C++ alike.
 */
#ifndef MOXEL_SYSCALL_H
#define MOXEL_SYSCALL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Architecture bits. Bit 0x1 belongs to no architecture. */
#define MOXEL_ARCH_ARM 0x2u
#define MOXEL_ARCH_AARCH64 0x4u
#define MOXEL_ARCH_X86 0x8u
#define MOXEL_ARCH_X86_64 0x10u
#define MOXEL_ARCH_MIPSO32 0x20u
#define MOXEL_ARCH_MIPS64 0x40u
#define MOXEL_ARCH_RISCV64 0x80u
#define MOXEL_ARCH_M68K 0x100u
/* The mask of a filter that names no architecture: covers all eight. */
#define MOXEL_ARCH_ALL 0x1FFu

/* Audit architecture values (the kernel's AUDIT_ARCH_* constants). */
#define MOXEL_AUDIT_ARCH_ARM 0x40000028u
#define MOXEL_AUDIT_ARCH_AARCH64 0xC00000B7u
#define MOXEL_AUDIT_ARCH_I386 0x40000003u
#define MOXEL_AUDIT_ARCH_X86_64 0xC000003Eu
#define MOXEL_AUDIT_ARCH_MIPS 0x00000008u
#define MOXEL_AUDIT_ARCH_MIPS64 0x80000008u
#define MOXEL_AUDIT_ARCH_RISCV64 0xC00000F3u
#define MOXEL_AUDIT_ARCH_M68K 0x00000004u

#define MOXEL_SYSCALL_MAX_ARGS 6
#define MOXEL_ARCH_COUNT 8
#define MOXEL_ARCH_NAME_COUNT 13

/* One accepted architecture name and its bit. */
struct moxel_arch_name {
  const char *name;
  uint32_t arch;
};

/* One argument slot of a system call: name (null for an empty slot) and the
 * size in bytes of its type on the architecture (8, 4 or 2; 0 when empty). */
struct syscall_arg {
  const char *name;
  uint32_t size;
};

/* One row of a system-call list. Argument slots fill from the first. */
struct syscall_descriptor {
  const char *name;
  uint32_t nr;
  struct syscall_arg args[MOXEL_SYSCALL_MAX_ARGS];
};

/* One architecture: its bit, its audit value and its list of rows. The row
 * count is the list's own constant (for example amd64_syscall_list_size),
 * reached through a pointer so that the descriptor is a constant. */
struct syscall_list {
  uint32_t arch_mask;
  uint32_t audit_arch;
  const struct syscall_descriptor *syscalls;
  const size_t *size;
};

/* The 13 accepted names in lookup order. */
extern const struct moxel_arch_name arch_name_map[MOXEL_ARCH_NAME_COUNT];

/* One descriptor per architecture, in the order arm, aarch64, x86_64, mips,
 * mips64, x86, riscv64, m68k. */
extern const struct syscall_list syscall_lists[MOXEL_ARCH_COUNT];

/* The generated lists and their row counts. */
extern const struct syscall_descriptor arm_syscall_list[];
extern const size_t arm_syscall_list_size;
extern const struct syscall_descriptor aarch64_syscall_list[];
extern const size_t aarch64_syscall_list_size;
extern const struct syscall_descriptor i386_syscall_list[];
extern const size_t i386_syscall_list_size;
extern const struct syscall_descriptor amd64_syscall_list[];
extern const size_t amd64_syscall_list_size;
extern const struct syscall_descriptor mipso32_syscall_list[];
extern const size_t mipso32_syscall_list_size;
extern const struct syscall_descriptor mips64_syscall_list[];
extern const size_t mips64_syscall_list_size;
extern const struct syscall_descriptor riscv64_syscall_list[];
extern const size_t riscv64_syscall_list_size;
extern const struct syscall_descriptor m68k_syscall_list[];
extern const size_t m68k_syscall_list_size;

/* The bit of the first accepted name equal to `name' regardless of case;
 * 0 for null or an unknown name. */
uint32_t moxel_arch_lookup_by_name(const char *name);

/* The architecture's name for a mask with exactly one architecture bit;
 * "unknown" for any other mask. Never null. */
const char *moxel_arch_to_string(uint32_t arch_mask);

/* The descriptor of the architecture for a mask with exactly one architecture
 * bit; null otherwise. */
const struct syscall_list *syscalls_lookup(uint32_t arch_mask);

/* The first row of `list' named exactly `name'; null when there is none or
 * when either argument is null. */
const struct syscall_descriptor *syscall_lookup(const struct syscall_list *list,
                                                const char *name);

#ifdef __cplusplus
}
#endif

#endif /* MOXEL_SYSCALL_H */
