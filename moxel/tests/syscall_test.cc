// Architecture names, descriptors and the generated system-call lists.
#include "moxel/syscall.h"

#include <gtest/gtest.h>
#include <linux/audit.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Expected values for one architecture. The two pointers let the tests check that a descriptor
// refers to this very list, not to one with equal contents.
struct ArchCase {
  uint32_t bit;
  const char *name;
  uint32_t audit;
  const syscall_descriptor *rows;
  const size_t *size;
  // A literal on purpose of comparison: when a list gains or loses a row, this number has to
  // change with it.
  size_t row_count;
};

// One row per architecture in bit order; audit values from the kernel's own
// header, not from ours.
const ArchCase kArches[] = {
    {0x2, "arm", AUDIT_ARCH_ARM, arm_syscall_list, &arm_syscall_list_size, 366},
    {0x4, "aarch64", AUDIT_ARCH_AARCH64, aarch64_syscall_list, &aarch64_syscall_list_size, 323},
    {0x8, "x86", AUDIT_ARCH_I386, i386_syscall_list, &i386_syscall_list_size, 349},
    {0x10, "x86_64", AUDIT_ARCH_X86_64, amd64_syscall_list, &amd64_syscall_list_size, 382},
    {0x20, "mips", AUDIT_ARCH_MIPS, mipso32_syscall_list, &mipso32_syscall_list_size, 323},
    {0x40, "mips64", AUDIT_ARCH_MIPS64, mips64_syscall_list, &mips64_syscall_list_size, 271},
    {0x80, "riscv64", AUDIT_ARCH_RISCV64, riscv64_syscall_list, &riscv64_syscall_list_size, 324},
    {0x100, "m68k", AUDIT_ARCH_M68K, m68k_syscall_list, &m68k_syscall_list_size, 432},
};

// Case is ignored, but the whole name must match: "x86_6", "aarch64x" and "arm " with its trailing
// blank are refused, and so is the hyphen in "x86-64". 0 can stand for "not found" because no
// architecture has an empty bit mask.
TEST(ArchNames, LookupByName) {
  const struct {
    const char *name;
    uint32_t bit;
  } cases[] = {
      {"arm", 0x2},       {"aarch64", 0x4}, {"arm64", 0x4},    {"x86_64", 0x10},
      {"amd64", 0x10},    {"x86", 0x8},     {"i386", 0x8},     {"mips", 0x20},
      {"mipso32", 0x20},  {"mips64", 0x40}, {"riscv64", 0x80}, {"rv64", 0x80},
      {"m68k", 0x100},    {"AMD64", 0x10},  {"Arm64", 0x4},    {"RV64", 0x80},
      {"X86_64", 0x10},   {"M68K", 0x100},  {"x86-64", 0},     {"arm32", 0},
      {"", 0},            {"arm ", 0},      {"x86_6", 0},      {"mips32", 0},
      {"aarch64x", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(moxel_arch_lookup_by_name(c.name), c.bit) << c.name;
  }
  // A null name is valid input for the lookup and counts as unknown.
  EXPECT_EQ(moxel_arch_lookup_by_name(nullptr), 0u);
}

TEST(ArchNames, MapHoldsTheAcceptedNamesInOrder) {
  const char *const expected[] = {"arm",  "aarch64", "arm64",   "x86_64", "amd64",
                                  "x86",  "i386",    "mips",    "mipso32", "mips64",
                                  "riscv64", "rv64", "m68k"};
  // ASSERT, because the loop indexes both arrays with the same i and would run past the end of a
  // shorter map.
  ASSERT_EQ(std::size(expected), std::size(arch_name_map));
  for (size_t i = 0; i < std::size(expected); i++) {
    EXPECT_STREQ(arch_name_map[i].name, expected[i]) << i;
    // Looking the name up again ties the table to the function: an entry hidden by an earlier one
    // with a different bit would fail here.
    EXPECT_EQ(moxel_arch_lookup_by_name(expected[i]), arch_name_map[i].arch) << expected[i];
  }
}

// The conversion gives one name per architecture, so it does not undo the lookup for aliases:
// "amd64" maps to 0x10, and 0x10 prints as "x86_64".
TEST(ArchNames, ToString) {
  for (const auto &a : kArches) {
    EXPECT_STREQ(moxel_arch_to_string(a.bit), a.name) << a.bit;
  }
  // 0x1 and 0x200 lie just outside the known bits 0x2 to 0x100. 0x3, 0x18 and 0x1FF combine
  // several bits, and a combination has no name even when its parts do.
  for (uint32_t mask : {0x0u, 0x1u, 0x3u, 0x18u, 0x1FFu, 0x200u, 0x400u, 0x80000000u,
                        0xFFFFFFFFu}) {
    EXPECT_STREQ(moxel_arch_to_string(mask), "unknown") << std::hex << mask;
  }
}

TEST(SyscallLists, DescriptorFoundByBit) {
  for (const auto &a : kArches) {
    const syscall_list *list = syscalls_lookup(a.bit);
    // ASSERT stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(list, nullptr) << a.name;
    EXPECT_EQ(list->arch_mask, a.bit) << a.name;
    EXPECT_EQ(list->audit_arch, a.audit) << a.name;
    EXPECT_EQ(list->syscalls, a.rows) << a.name;
    EXPECT_EQ(list->size, a.size) << a.name;
    EXPECT_EQ(*list->size, a.row_count) << a.name;
  }
  // A mask with several bits finds nothing; the lookup does not fall back to the first
  // architecture it contains.
  for (uint32_t mask : {0x0u, 0x1u, 0x18u, 0x1FFu, 0x200u, 0x80000000u}) {
    EXPECT_EQ(syscalls_lookup(mask), nullptr) << std::hex << mask;
  }
}

// The table is not sorted by bit: x86 (0x8) comes after mips64 (0x40). A position can therefore
// not be computed from the bit, and code that walks the table sees this order.
TEST(SyscallLists, DescriptorOrder) {
  const uint32_t order[] = {0x2, 0x4, 0x10, 0x20, 0x40, 0x8, 0x80, 0x100};
  ASSERT_EQ(std::size(order), std::size(syscall_lists));
  std::set<uint32_t> audits;
  for (size_t i = 0; i < std::size(order); i++) {
    EXPECT_EQ(syscall_lists[i].arch_mask, order[i]) << i;
    audits.insert(syscall_lists[i].audit_arch);
  }
  // The set drops repeated values, so its size falls below the number of descriptors if two of
  // them carry the same audit value.
  EXPECT_EQ(audits.size(), std::size(order)) << "two architectures share an audit value";
}

// Every list: unique names, slots filled from the first, sizes that a type
// can have on the architecture.
TEST(SyscallLists, RowsAreWellFormed) {
  for (const auto &a : kArches) {
    std::set<std::string> names;
    for (size_t i = 0; i < *a.size; i++) {
      const syscall_descriptor &row = a.rows[i];
      ASSERT_NE(row.name, nullptr) << a.name << " row " << i;
      // insert().second is false when the name is already in the set. Names are compared as text,
      // and a repeated one would be unreachable, since syscall_lookup returns the first match.
      EXPECT_TRUE(names.insert(row.name).second) << a.name << " repeats " << row.name;
      // Set at the first empty slot; a named slot after that fails. A row with slots fd, empty,
      // buf would be caught at buf.
      bool ended = false;
      for (const syscall_arg &arg : row.args) {
        if (arg.name == nullptr) {
          ended = true;
          EXPECT_EQ(arg.size, 0u) << a.name << " " << row.name;
          continue;
        }
        EXPECT_FALSE(ended) << a.name << " " << row.name << ": slot after an empty one";
        // The x86-64 rows show the three sizes: 2 for a mode, 4 for a file descriptor and 8 for a
        // pointer.
        EXPECT_TRUE(arg.size == 2 || arg.size == 4 || arg.size == 8)
            << a.name << " " << row.name << " " << arg.name << ": " << arg.size;
      }
    }
  }
}

TEST(SyscallLists, NumberRanges) {
  for (const auto &a : kArches) {
    // Starting at the opposite extremes makes the first row that is not skipped replace both
    // values.
    uint32_t lowest = UINT32_MAX, highest = 0;
    for (size_t i = 0; i < *a.size; i++) {
      uint32_t nr = a.rows[i].nr;
      // Without this skip the private numbers, which start at 0xF0001, would break the upper bound
      // of 463 for arm.
      if (a.bit == 0x2 && nr >= 0xF0000) {
        continue;  // ARM's private calls
      }
      lowest = std::min(lowest, nr);
      highest = std::max(highest, nr);
    }
    SCOPED_TRACE(a.name);
    // The two MIPS lists carry a base in their numbers, 4000 for mips and 5000 for mips64, so
    // `read` on mips64 is 5000 and not 0. The bounds of 4463 and 5463 are the same 463 shifted by
    // that base.
    switch (a.bit) {
      case 0x20:
        EXPECT_GE(lowest, 4000u);
        EXPECT_LT(highest, 4463u);
        break;
      case 0x40:
        EXPECT_GE(lowest, 5000u);
        EXPECT_LT(highest, 5463u);
        break;
      case 0x2:
      case 0x8:
        EXPECT_LT(highest, 463u);
        break;
      default:
        // This covers aarch64, x86_64, riscv64 and m68k. The check is exact, so adding a call with
        // a higher number to one of these lists means raising it.
        EXPECT_EQ(highest, 469u);
    }
  }
}

// NumberRanges leaves these numbers out, so they are pinned here one by one.
TEST(SyscallLists, ArmPrivateCalls) {
  const syscall_list *arm = syscalls_lookup(0x2);
  ASSERT_NE(arm, nullptr);
  const struct {
    const char *name;
    uint32_t nr;
  } cases[] = {{"breakpoint", 0xF0001}, {"cacheflush", 0xF0002}, {"usr26", 0xF0003},
               {"usr32", 0xF0004},      {"set_tls", 0xF0005},    {"get_tls", 0xF0006}};
  for (const auto &c : cases) {
    const syscall_descriptor *row = syscall_lookup(arm, c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->nr, c.nr) << c.name;
  }
}

struct Arg {
  const char *name;
  uint32_t size;
};

// args holds the used slots in order; ExpectRow requires the slots after them to be empty.
struct RowCase {
  const char *name;
  uint32_t nr;
  std::vector<Arg> args;
};

void ExpectRow(const syscall_list *list, const RowCase &c) {
  SCOPED_TRACE(c.name);
  const syscall_descriptor *row = syscall_lookup(list, c.name);
  // A failed ASSERT returns from this function alone, so the caller's loop goes on with its next
  // row.
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->nr, c.nr);
  // The loop covers the full slot array and not just c.args, so an extra argument in the list is
  // noticed too.
  for (size_t i = 0; i < MOXEL_SYSCALL_MAX_ARGS; i++) {
    if (i < c.args.size()) {
      ASSERT_NE(row->args[i].name, nullptr) << "slot " << i;
      EXPECT_STREQ(row->args[i].name, c.args[i].name) << "slot " << i;
      EXPECT_EQ(row->args[i].size, c.args[i].size) << "slot " << i;
    } else {
      EXPECT_EQ(row->args[i].name, nullptr) << "slot " << i;
      EXPECT_EQ(row->args[i].size, 0u) << "slot " << i;
    }
  }
}

// Sizes follow the declared type of the argument, not the 8-byte register it travels in: `fd` is 4
// bytes for read but 8 for mmap, where the six arguments are 8 bytes wide. mmap fills every slot
// and rt_sigreturn none, which covers both ends of the range.
TEST(SyscallLists, X86_64Rows) {
  const syscall_list *x64 = syscalls_lookup(0x10);
  ASSERT_NE(x64, nullptr);
  const RowCase cases[] = {
      {"read", 0, {{"fd", 4}, {"buf", 8}, {"count", 8}}},
      {"open", 2, {{"filename", 8}, {"flags", 4}, {"mode", 2}}},
      {"newstat", 4, {{"filename", 8}, {"statbuf", 8}}},
      {"mmap", 9, {{"addr", 8}, {"len", 8}, {"prot", 8}, {"flags", 8}, {"fd", 8}, {"off", 8}}},
      {"socket", 41, {{"family", 4}, {"type", 4}, {"protocol", 4}}},
      {"sendto",
       44,
       {{"fd", 4}, {"buff", 8}, {"len", 8}, {"flags", 4}, {"addr", 8}, {"addr_len", 4}}},
      {"clone",
       56,
       {{"clone_flags", 8}, {"newsp", 8}, {"parent_tidptr", 8}, {"child_tidptr", 8}, {"tls", 8}}},
      {"execve", 59, {{"filename", 8}, {"argv", 8}, {"envp", 8}}},
      {"futex",
       202,
       {{"uaddr", 8}, {"op", 4}, {"val", 4}, {"utime", 8}, {"uaddr2", 8}, {"val3", 4}}},
      {"openat2", 437, {{"dfd", 4}, {"filename", 8}, {"how", 8}, {"size", 8}}},
      {"rt_sigreturn", 15, {}},
      {"file_setattr",
       469,
       {{"dfd", 4}, {"filename", 8}, {"ufattr", 8}, {"usize", 8}, {"at_flags", 4}}},
  };
  for (const auto &c : cases) {
    ExpectRow(x64, c);
  }
}

// On x86, `tls` comes before `child_tidptr` in clone, the reverse of x86-64, so an argument's
// position cannot be carried over from one architecture to another. lchown16 has 2-byte ids.
TEST(SyscallLists, ThirtyTwoBitRowsUseFourBytePointers) {
  const RowCase x86[] = {
      {"stat", 18, {{"filename", 4}, {"statbuf", 4}}},
      {"newstat", 106, {{"filename", 4}, {"statbuf", 4}}},
      {"lchown16", 16, {{"filename", 4}, {"user", 2}, {"group", 2}}},
      {"clone",
       120,
       {{"clone_flags", 4}, {"newsp", 4}, {"parent_tidptr", 4}, {"tls", 4}, {"child_tidptr", 4}}},
  };
  for (const auto &c : x86) {
    ExpectRow(syscalls_lookup(0x8), c);
  }
  ExpectRow(syscalls_lookup(0x20), {"openat", 4288, {{"dfd", 4}, {"filename", 4}, {"flags", 4},
                                                     {"mode", 2}}});
  // The counterpart: mips64 has 8-byte pointers, unlike the mips row above.
  ExpectRow(syscalls_lookup(0x40), {"read", 5000, {{"fd", 4}, {"buf", 8}, {"count", 8}}});
  ExpectRow(syscalls_lookup(0x100), {"open", 5, {{"filename", 4}, {"flags", 4}, {"mode", 2}}});
}

// x86 has both calls, `stat` as 18 and `newstat` as 106. On x86-64 number 4 is listed as
// `newstat`, so looking up `stat` there finds nothing.
TEST(SyscallLists, StatOnlyWhereTheKernelDefinesIt) {
  EXPECT_EQ(syscall_lookup(syscalls_lookup(0x10), "stat"), nullptr);
  EXPECT_EQ(syscall_lookup(syscalls_lookup(0x4), "stat"), nullptr);
  ASSERT_NE(syscall_lookup(syscalls_lookup(0x8), "stat"), nullptr);
  ASSERT_NE(syscall_lookup(syscalls_lookup(0x8), "newstat"), nullptr);
}

// The built-in notification policy names these on x86-64.
TEST(SyscallLists, TracedNamesExistOnX86_64) {
  const syscall_list *x64 = syscalls_lookup(0x10);
  for (const char *name :
       {"open",      "newstat",   "newlstat",   "access",    "chmod",    "chown",    "lchown",
        "readlink",  "mkdir",     "mknod",      "rmdir",     "unlink",   "execve",   "chdir",
        "chroot",    "openat",    "openat2",    "newfstatat", "faccessat", "fchmodat", "fchownat",
        "readlinkat", "mkdirat",  "mknodat",    "unlinkat",  "execveat", "rename",   "link",
        "symlink",   "renameat",  "renameat2",  "linkat",    "symlinkat", "connect", "bind",
        "sendto",    "socket"}) {
    // EXPECT reports each missing name in one run. Only presence is checked here; numbers and
    // arguments are covered by other tests.
    EXPECT_NE(syscall_lookup(x64, name), nullptr) << name;
  }
}

// Unlike architecture names, call names are case-sensitive. Prefixes, trailing blanks and the
// empty string find nothing, and a null list or a null name gives null instead of a crash.
TEST(SyscallLookup, ExactNameOnly) {
  const syscall_list *x64 = syscalls_lookup(0x10);
  for (const char *name : {"READ", "Read", "rea", "read ", "", "sys_read"}) {
    EXPECT_EQ(syscall_lookup(x64, name), nullptr) << '"' << name << '"';
  }
  EXPECT_EQ(syscall_lookup(x64, nullptr), nullptr);
  EXPECT_EQ(syscall_lookup(nullptr, "read"), nullptr);
}

// A list of our own: the first of two equal names wins, rows past the
// count are never read.
TEST(SyscallLookup, FirstMatchInListOrder) {
  // Four rows against a count of 3: "c" is in memory but outside the list, so finding it would
  // mean the count was ignored.
  static const syscall_descriptor rows[] = {
      {"b", 1, {}},
      {"a", 2, {}},
      {"a", 3, {}},
      {"c", 4, {}},
  };
  static const size_t count = 3;
  const syscall_list list = {0x10, AUDIT_ARCH_X86_64, rows, &count};
  ASSERT_NE(syscall_lookup(&list, "a"), nullptr);
  // Both rows 2 and 3 are named "a"; the number 2 shows that the search stops at the earlier one.
  EXPECT_EQ(syscall_lookup(&list, "a")->nr, 2u);
  EXPECT_EQ(syscall_lookup(&list, "b")->nr, 1u);
  EXPECT_EQ(syscall_lookup(&list, "c"), nullptr);
}

}  // namespace
