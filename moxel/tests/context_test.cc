// The compiler's interface, its context lifecycle, the error text and the
// checks against the target architectures.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "moxel/moxel.h"
#include "moxel/tests/dump.h"

namespace moxel_test {
namespace {

TEST(Context, NullOutputIsEinvalAndLeavesTheContext) {
  moxel_ctxt *ctxt = moxel_ctxt_create();
  // The failed compile leaves a known message in the context, so that the next call can be seen to
  // keep it.
  moxel_set_input_string(ctxt, "ALLOW { $ }");
  sock_fprog prog = {};
  ASSERT_EQ(moxel_compile(ctxt, &prog), -1);
  ASSERT_STREQ(moxel_error_msg(ctxt), "1:9: unexpected char `$'");
  // Cleared first, so that EINVAL below can only come from the call under test.
  errno = 0;
  // A null output gives -22, apart from the -1 of a failed compilation. The old message survives,
  // so the argument is turned down before the reset that starts a compilation.
  EXPECT_EQ(moxel_compile(ctxt, nullptr), -22);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(moxel_error_msg(ctxt), "1:9: unexpected char `$'");
  moxel_ctxt_destroy(&ctxt);
  EXPECT_EQ(ctxt, nullptr);
}

// With no input set, the call fails with -1 and there is no text to show: the message is a null
// pointer, not an empty string. Code that prints it must test for null first, as Parse and
// CompileError do.
TEST(Context, NoInputFailsWithoutMessage) {
  moxel_ctxt *ctxt = moxel_ctxt_create();
  sock_fprog prog = {};
  EXPECT_EQ(moxel_compile(ctxt, &prog), -1);
  EXPECT_EQ(moxel_error_msg(ctxt), nullptr);
  EXPECT_EQ(prog.filter, nullptr);
  moxel_ctxt_destroy(&ctxt);
}

// Every compilation starts from a reset context: nothing of the first input
// is known to the second.
TEST(Context, CompilationsAreIndependent) {
  moxel_ctxt *ctxt = moxel_ctxt_create();
  sock_fprog prog = {};
  moxel_set_input_string(ctxt, "#define X 0\nPOLICY p { ALLOW { X } }\nUSE p DEFAULT ALLOW");
  moxel_compile(ctxt, &prog);
  // The filter array belongs to the caller and is released with free, not with the context.
  free(prog.filter);
  // Starts at 1, so that the 0 checked below must have been written by the lookup.
  uint64_t value = 1;
  EXPECT_EQ(lookup_const(ctxt, "X", &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_NE(lookup_policy(ctxt, "p"), nullptr);
  EXPECT_EQ(ctxt->default_action, 2);

  moxel_set_input_string(ctxt, "ALLOW { X }");
  // Drops the pointer that was freed above, so that no stale address stays in prog.
  prog = {};
  EXPECT_EQ(moxel_compile(ctxt, &prog), -1);
  EXPECT_STREQ(moxel_error_msg(ctxt), "1:9: Undefined identifier `X'");
  EXPECT_EQ(lookup_const(ctxt, "X", &value), -1);
  EXPECT_EQ(lookup_policy(ctxt, "p"), nullptr);
  // 0 stands for no DEFAULT clause; DEFAULT ALLOW had set 2 in the first compilation.
  EXPECT_EQ(ctxt->default_action, 0);
  // The name is rejected after parsing, so the tree of the failed input is still in the context
  // and can be dumped. 0x1ff is the architecture mask of a filter without ON.
  EXPECT_EQ(DumpContext(ctxt), "policy @main (main)\n  0x2\n    X@1:9 0x1ff\n");

  // The input stays set across compilations.
  moxel_ctxt_reset(ctxt);
  EXPECT_EQ(moxel_error_msg(ctxt), nullptr);
  EXPECT_EQ(moxel_compile(ctxt, &prog), -1);
  EXPECT_STREQ(moxel_error_msg(ctxt), "1:9: Undefined identifier `X'");
  moxel_ctxt_destroy(&ctxt);
}

// A file is read through a buffer of 128 KiB: positions hold across refills.
TEST(Context, FileInput) {
  std::string text(200000, '\n');
  text += "  ALLOW { read, stat }\n";
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
  // Writing left the position at the end; without the rewind the scanner would find no input.
  rewind(file);
  moxel_ctxt *ctxt = moxel_ctxt_create();
  moxel_set_input_file(ctxt, file);
  sock_fprog prog = {};
  EXPECT_EQ(moxel_compile(ctxt, &prog), -1);
  EXPECT_STREQ(moxel_error_msg(ctxt), "200001:17: Undefined identifier `stat'");
  moxel_ctxt_destroy(&ctxt);
  // The stream stays with the caller: destroying the context does not close it, so the test does.
  fclose(file);
}

// Each call appends to the text already there, and the buffer must also hold the closing zero
// byte, which error_len leaves out and error_cap counts.
TEST(Context, ErrorTextAccumulatesAndGrows) {
  moxel_ctxt *ctxt = moxel_ctxt_create();
  ASSERT_EQ(append_error(ctxt, "%d:%d: %s", 1, 2, "first"), 0);
  EXPECT_EQ(ctxt->error_cap, 128u);
  ASSERT_EQ(append_error(ctxt, "|%s\n", "second"), 0);
  EXPECT_STREQ(moxel_error_msg(ctxt), "1:2: first|second\n");

  // Past the first 128 bytes the text doubles, or grows to the size needed.
  std::string filler(110, 'a');
  // The text so far has 10 + 8 = 18 characters. With 110 more it is 128, and the zero byte makes
  // 129, one too many for the first buffer, which doubles to 256.
  ASSERT_EQ(append_error(ctxt, "%s", filler.c_str()), 0);
  EXPECT_EQ(ctxt->error_cap, 256u);
  std::string big(1000, 'b');
  // Now 128 + 1000 + 1 = 1129 bytes are needed. Doubling 256 gives only 512, so the capacity
  // becomes exactly 1129.
  ASSERT_EQ(append_error(ctxt, "%s", big.c_str()), 0);
  EXPECT_EQ(ctxt->error_cap, 18u + 110u + 1000u + 1u);
  EXPECT_EQ(std::string(moxel_error_msg(ctxt)), "1:2: first|second\n" + filler + big);
  EXPECT_EQ(ctxt->error_len, 18u + 110u + 1000u);

  moxel_ctxt_reset(ctxt);
  EXPECT_EQ(moxel_error_msg(ctxt), nullptr);
  moxel_ctxt_destroy(&ctxt);
}

// One policy text with the set of architectures it is checked for; targets of 0 keeps the default,
// under which the names of x86-64 are known.
struct ValidationCase {
  uint32_t targets;
  const char *text;
  const char *error;  // empty: valid
};

// Names are checked for every target architecture, in every policy, used or
// not; a filter guarded for other architectures is not checked at all.
TEST(Validation, NamesPerTargetArchitecture) {
  // Messages are compared whole, including the end: those about a name inside a condition close
  // with a newline, those about a system call name do not. An argument list written in the policy
  // replaces the names of the table, so read(a) no longer knows fd, and a call given by number has
  // no names unless it lists them.
  const ValidationCase cases[] = {
      {0, "ALLOW { read, newstat, futex }", ""},
      {0, "ALLOW { stat }", "1:9: Undefined identifier `stat'"},
      {0, "ALLOW { policy }", "1:9: Undefined identifier `policy'"},
      {0, "ALLOW { ALLOWx }", "1:9: Undefined identifier `ALLOWx'"},
      {0, "POLICY unused { ERRNO(1) { read, stat } }", "1:34: Undefined identifier `stat'"},
      {0, "ALLOW { stat ON x86 }", ""},
      {0, "ALLOW { stat ON { x86, arm } }", ""},
      {MOXEL_ARCH_X86, "ALLOW { stat, newstat }", ""},
      {MOXEL_ARCH_X86, "ALLOW { futex }", "1:9: Undefined identifier `futex'"},
      {MOXEL_ARCH_X86 | MOXEL_ARCH_X86_64, "ALLOW { stat }", "1:9: Undefined identifier `stat'"},
      {0x1, "ALLOW { read }", "Cannot resolve syscall list for architecture unknown\n"},
      // Conditions may name only the call's arguments.
      {0, "ALLOW { read { fd == 1 && count < 10 } }", ""},
      {0, "ALLOW { read { fd == 1 || foo == 2 } }", "1:27: Undefined identifier `foo'\n"},
      {0, "ALLOW { read { !(fd == flags) } }", "1:24: Undefined identifier `flags'\n"},
      {0, "ALLOW { read(a, b) { a == b } }", ""},
      {0, "ALLOW { read(a) { fd == 1 } }", "1:19: Undefined identifier `fd'\n"},
      {0, "ALLOW { read() { fd == 1 } }", "1:18: Undefined identifier `fd'\n"},
      {0, "ALLOW { SYSCALL[0] { fd == 1 } }", "1:22: Undefined identifier `fd'\n"},
      {0, "ALLOW { SYSCALL[0](x) { x == 1 } }", ""},
      {0, "#define NR 1\nALLOW { NR(fd) { fd == 2 } }", ""},
  };
  for (const ValidationCase &c : cases) {
    moxel_ctxt *ctxt = moxel_ctxt_create();
    // Set before Parse, which resets the context: the reset must leave the targets alone, or the
    // cases for x86 would be checked against the default.
    ctxt->target_archs = c.targets;
    Parsed parsed = Parse(ctxt, c.text);
    // A case with an expected message must fail with -1, one with an empty string must succeed.
    EXPECT_EQ(parsed.result, *c.error ? -1 : 0) << c.text;
    EXPECT_EQ(parsed.error, c.error) << c.text;
    moxel_ctxt_destroy(&ctxt);
  }
}

// The launcher's built-in notification policy, in the form it writes it:
// every traced call must be a system call of x86-64.
TEST(Validation, NotificationPolicyOfTheLauncher) {
  const char *const traced[] = {
      "open", "newstat", "newlstat", "access", "chmod", "chown", "lchown", "readlink",
      "mkdir", "mknod", "rmdir", "unlink", "execve", "chdir", "chroot", "openat", "openat2",
      "newfstatat", "faccessat", "fchmodat", "fchownat", "readlinkat", "mkdirat", "mknodat",
      "unlinkat", "execveat", "rename", "link", "symlink", "renameat", "renameat2", "linkat",
      "symlinkat", "connect", "bind", "sendto", "socket"};
  std::string text = "POLICY unotify {\n  USER_NOTIF {\n";
  std::string expected = "default 0x2\npolicy unotify\n  0x5\n";
  // Follows the column of the next name, from 1. It also tells the first name from the rest, since
  // only the first one begins at column 1. For example, open is at 3:1 and newstat at 3:7, after
  // four letters, a comma and a blank.
  int column = 1;
  for (const char *name : traced) {
    if (column > 1) {
      text += ", ";
      column += 2;
    }
    text += name;
    // Must be built before column moves past the name, because a position in the dump is that of
    // the first letter.
    expected += "    " + std::string(name) + "@3:" + std::to_string(column) + " 0x1ff\n";
    column += static_cast<int>(strlen(name));
  }
  text += "\n  }\n}\nUSE unotify DEFAULT ALLOW\n";
  expected += "policy @main (main)\n  USE unotify\n";
  Parsed parsed = Parse(text.c_str());
  EXPECT_EQ(parsed.result, 0) << parsed.error;
  EXPECT_EQ(parsed.dump, expected);
}

}  // namespace
}  // namespace moxel_test
