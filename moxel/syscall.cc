/*
 * Architecture names and descriptors, and the lookups over them.
 *
 * An architecture is named by one bit of a 32-bit mask: 0x2 (arm) up to
 * 0x100 (m68k). A mask names one architecture only when exactly one of those
 * bits is set; the lookups answer "unknown" or null for every other mask.
 * Descriptors are found by their bit, so the order of syscall_lists is free.
 */
#include "moxel/syscall.h"

#include <strings.h>

#include <bit>
#include <cstring>

const struct moxel_arch_name arch_name_map[MOXEL_ARCH_NAME_COUNT] = {
    {"arm", MOXEL_ARCH_ARM},         {"aarch64", MOXEL_ARCH_AARCH64},
    {"arm64", MOXEL_ARCH_AARCH64},   {"x86_64", MOXEL_ARCH_X86_64},
    {"amd64", MOXEL_ARCH_X86_64},    {"x86", MOXEL_ARCH_X86},
    {"i386", MOXEL_ARCH_X86},        {"mips", MOXEL_ARCH_MIPSO32},
    {"mipso32", MOXEL_ARCH_MIPSO32}, {"mips64", MOXEL_ARCH_MIPS64},
    {"riscv64", MOXEL_ARCH_RISCV64}, {"rv64", MOXEL_ARCH_RISCV64},
    {"m68k", MOXEL_ARCH_M68K},
};

const struct syscall_list syscall_lists[MOXEL_ARCH_COUNT] = {
    {MOXEL_ARCH_ARM, MOXEL_AUDIT_ARCH_ARM, arm_syscall_list, &arm_syscall_list_size},
    {MOXEL_ARCH_AARCH64, MOXEL_AUDIT_ARCH_AARCH64, aarch64_syscall_list,
     &aarch64_syscall_list_size},
    {MOXEL_ARCH_X86_64, MOXEL_AUDIT_ARCH_X86_64, amd64_syscall_list, &amd64_syscall_list_size},
    {MOXEL_ARCH_MIPSO32, MOXEL_AUDIT_ARCH_MIPS, mipso32_syscall_list,
     &mipso32_syscall_list_size},
    {MOXEL_ARCH_MIPS64, MOXEL_AUDIT_ARCH_MIPS64, mips64_syscall_list, &mips64_syscall_list_size},
    {MOXEL_ARCH_X86, MOXEL_AUDIT_ARCH_I386, i386_syscall_list, &i386_syscall_list_size},
    {MOXEL_ARCH_RISCV64, MOXEL_AUDIT_ARCH_RISCV64, riscv64_syscall_list,
     &riscv64_syscall_list_size},
    {MOXEL_ARCH_M68K, MOXEL_AUDIT_ARCH_M68K, m68k_syscall_list, &m68k_syscall_list_size},
};

namespace {

// Names returned by moxel_arch_to_string, by bit position minus one.
const char *const kArchNames[MOXEL_ARCH_COUNT] = {
    "arm", "aarch64", "x86", "x86_64", "mips", "mips64", "riscv64", "m68k",
};

// Bit position minus one for a mask with exactly one architecture bit, or -1.
int arch_index(uint32_t mask) {
  if (!std::has_single_bit(mask) || mask == 0x1u) {
    return -1;
  }
  int index = std::countr_zero(mask) - 1;
  return index < MOXEL_ARCH_COUNT ? index : -1;
}

}  // namespace

uint32_t moxel_arch_lookup_by_name(const char *name) {
  if (name == nullptr) {
    return 0;
  }
  for (const auto &entry : arch_name_map) {
    if (strcasecmp(entry.name, name) == 0) {
      return entry.arch;
    }
  }
  return 0;
}

const char *moxel_arch_to_string(uint32_t arch_mask) {
  int index = arch_index(arch_mask);
  return index < 0 ? "unknown" : kArchNames[index];
}

const struct syscall_list *syscalls_lookup(uint32_t arch_mask) {
  if (arch_index(arch_mask) < 0) {
    return nullptr;
  }
  for (const auto &list : syscall_lists) {
    if (list.arch_mask == arch_mask) {
      return &list;
    }
  }
  return nullptr;
}

const struct syscall_descriptor *syscall_lookup(const struct syscall_list *list,
                                                const char *name) {
  if (list == nullptr || name == nullptr) {
    return nullptr;
  }
  for (size_t i = 0; i < *list->size; i++) {
    if (std::strcmp(list->syscalls[i].name, name) == 0) {
      return &list->syscalls[i];
    }
  }
  return nullptr;
}
