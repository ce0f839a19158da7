// Generated programs instruction for instruction, and the generator's limits.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "moxel/context.h"
#include "moxel/moxel.h"
#include "moxel/syscall.h"

#include "moxel/tests/bpf.h"
#include "moxel/tests/dump.h"

namespace moxel_test {
namespace {

std::string Listing(const std::vector<std::string> &lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); i++) {
    text += std::to_string(i) + ": " + lines[i] + "\n";
  }
  return text;
}

void ExpectProgram(const char *policy, const std::vector<std::string> &lines) {
  Program prog = Compile(policy);
  EXPECT_EQ(Disassemble(prog), Listing(lines)) << policy;
  EXPECT_EQ(Verify(prog), "") << policy;
}

TEST(Codegen, AllowList) {
  ExpectProgram("ALLOW { read, write } DEFAULT KILL", {
      "LD W ABS 4",
      "JEQ #0xC000003E, jt 0, jf 3",
      "LD W ABS 0",
      "JGE #2, jt 1, jf 0",
      "RET #0x7FFF0000",
      "RET #0",
  });
}

TEST(Codegen, ArgumentTest) {
  ExpectProgram("ALLOW { write { fd == 1 } } DEFAULT KILL", {
      "LD W ABS 4",
      "JEQ #0xC000003E, jt 0, jf 5",
      "LD W ABS 0",
      "JGE #1, jt 0, jf 3",
      "JGE #2, jt 2, jf 0",
      "LD W ABS 16",
      "JEQ #1, jt 1, jf 0",
      "RET #0",
      "RET #0x7FFF0000",
  });
}

TEST(Codegen, EmptyMainPolicy) {
  ExpectProgram("DEFAULT ALLOW", {
      "LD W ABS 4",
      "JEQ #0xC000003E, jt 1, jf 0",
      "RET #0",
      "RET #0x7FFF0000",
  });
  ExpectProgram("POLICY unused { ALLOW { read } }", {"RET #0"});
}

// (fd & 8) == 0 is a JSET on the mask, with the targets exchanged.
TEST(Codegen, BitTest) {
  ExpectProgram("ALLOW { write { (fd & 8) == 0 } } DEFAULT KILL", {
      "LD W ABS 4",
      "JEQ #0xC000003E, jt 0, jf 6",
      "LD W ABS 0",
      "JGE #1, jt 0, jf 4",
      "JGE #2, jt 3, jf 0",
      "LD W ABS 16",
      "JSET #8, jt 1, jf 0",
      "RET #0x7FFF0000",
      "RET #0",
  });
}

// count has 8 bytes: high word greater, true; equal, the low words decide.
TEST(Codegen, SixtyFourBitComparison) {
  ExpectProgram("ALLOW { read { count > 0x100000000 } } DEFAULT KILL", {
      "LD W ABS 4",
      "JEQ #0xC000003E, jt 0, jf 7",
      "LD W ABS 0",
      "JGE #1, jt 5, jf 0",
      "LD W ABS 36",
      "JGT #1, jt 4, jf 0",
      "JGE #1, jt 0, jf 2",
      "LD W ABS 32",
      "JGT #0, jt 1, jf 0",
      "RET #0",
      "RET #0x7FFF0000",
  });
}

TEST(Codegen, RegisterForm) {
  ExpectProgram("ALLOW { dup2 { oldfd == newfd } } DEFAULT KILL", {
      "LD W ABS 4",
      "JEQ #0xC000003E, jt 0, jf 7",
      "LD W ABS 0",
      "JGE #33, jt 0, jf 5",
      "JGE #34, jt 4, jf 0",
      "LD W ABS 24",
      "TAX",
      "LD W ABS 16",
      "JEQ X, jt 1, jf 0",
      "RET #0",
      "RET #0x7FFF0000",
  });
}

// A file mode is read by the kernel from its low 16 bits: higher bits of the
// register must not change the outcome.
TEST(Codegen, TwoByteArgumentIsMasked) {
  ExpectProgram("ERRNO(1) { fchmod { mode == 0777 } } DEFAULT ALLOW", {
      "LD W ABS 4",
      "JEQ #0xC000003E, jt 1, jf 0",
      "RET #0",
      "LD W ABS 0",
      "JGE #91, jt 0, jf 4",
      "JGE #92, jt 3, jf 0",
      "LD W ABS 24",
      "ALU AND #65535",
      "JEQ #511, jt 1, jf 0",
      "RET #0x7FFF0000",
      "RET #0x50001",
  });
  Program prog = Compile("ERRNO(1) { fchmod { mode == 0777 } } DEFAULT ALLOW");
  EXPECT_EQ(RunFilter(prog, Data(91, {3, 0x10000 | 0777})).ret, SECCOMP_RET_ERRNO | 1u);
  EXPECT_EQ(RunFilter(prog, Data(91, {3, 0xFFFFFFFF00000000 | 0777})).ret, SECCOMP_RET_ERRNO | 1u);
  EXPECT_EQ(RunFilter(prog, Data(91, {3, 0755})).ret, SECCOMP_RET_ALLOW);
}

// read's chain of 140 tests pushes write's code out of the reach of the tree
// node that leads to it: that node jumps through a JA, and the returns of
// KILL and ALLOW are emitted again where the earlier ones are too far back.
TEST(Codegen, FarJump) {
  std::string policy = "ALLOW { read { ";
  for (int i = 1; i <= 140; i++) {
    policy += (i > 1 ? " || fd == " : "fd == ") + std::to_string(i);
  }
  policy += " }, write { fd == 1 } } DEFAULT KILL";

  // By index in generation order (last instruction first).
  std::map<int, std::string> gen = {
      {0, "RET #0x7FFF0000"}, {1, "RET #0"}, {2, "JEQ #1, jt 1, jf 0"}, {3, "LD W ABS 16"},
      {258, "RET #0x7FFF0000"}, {285, "RET #0"}, {286, "JA 282"}, {287, "JGE #2, jt 1, jf 0"},
      {288, "JGE #1, jt 0, jf 3"}, {289, "LD W ABS 0"}, {290, "JEQ #0xC000003E, jt 0, jf 4"},
      {291, "LD W ABS 4"},
  };
  // The k-th test emitted comes after its load. Simplification puts the
  // nested OR on the right, so the tests run from fd == 140 down to fd == 3,
  // then fd == 1 and fd == 2; emitted backwards, that is 2, 1, 3, 4, ...
  for (int k = 0; k < 140; k++) {
    int at = k <= 126 ? 4 + 2 * k : 259 + 2 * (k - 127);
    int ret = k <= 126 ? 0 : 258;
    int jf = k == 0 ? 2 : k == 127 ? 1 : 0;
    int value = k == 0 ? 2 : k == 1 ? 1 : k + 1;
    gen[at] = "JEQ #" + std::to_string(value) + ", jt " + std::to_string(at - 1 - ret) +
              ", jf " + std::to_string(jf);
    gen[at + 1] = "LD W ABS 16";
  }
  std::vector<std::string> lines;
  for (int i = 291; i >= 0; i--) {
    ASSERT_EQ(gen.count(i), 1u) << i;
    lines.push_back(gen[i]);
  }
  ExpectProgram(policy.c_str(), lines);

  Program prog = Compile(policy.c_str());
  EXPECT_EQ(RunFilter(prog, Data(1, {1})).ret, SECCOMP_RET_ALLOW);
  EXPECT_EQ(RunFilter(prog, Data(1, {2})).ret, SECCOMP_RET_KILL_THREAD);
  EXPECT_EQ(RunFilter(prog, Data(0, {140})).ret, SECCOMP_RET_ALLOW);
  EXPECT_EQ(RunFilter(prog, Data(0, {141})).ret, SECCOMP_RET_KILL_THREAD);
}

struct Case {
  seccomp_data data;
  uint32_t ret;
};

void ExpectReturns(const char *policy, const std::vector<Case> &cases) {
  Program prog = Compile(policy);
  ASSERT_EQ(Verify(prog), "") << policy;
  for (const Case &c : cases) {
    EXPECT_EQ(RunFilter(prog, c.data).ret, c.ret)
        << policy << "\nnr " << c.data.nr << " arg0 " << c.data.args[0];
  }
}

TEST(Codegen, RuleOrder) {
  // Conditions are tried in text order; the first unconditional filter ends
  // the chain.
  ExpectReturns("ERRNO(1) { read { fd == 0 } }, ERRNO(2) { read }, ERRNO(3) { read { fd == 1 } }",
                {
                    {Data(0, {0}), SECCOMP_RET_ERRNO | 1},
                    {Data(0, {1}), SECCOMP_RET_ERRNO | 2},
                    {Data(1, {1}), SECCOMP_RET_KILL_THREAD},
                });
  // A policy takes part once, at its first USE.
  ExpectReturns(
      "POLICY a { ERRNO(1) { read } }\n"
      "POLICY b { USE a, ERRNO(2) { write } }\n"
      "ERRNO(3) { write }, USE b, USE a DEFAULT ALLOW",
      {
          {Data(0), SECCOMP_RET_ERRNO | 1},
          {Data(1), SECCOMP_RET_ERRNO | 3},
          {Data(2), SECCOMP_RET_ALLOW},
      });
  // Always false drops the filter, always true makes it unconditional.
  ExpectReturns("ERRNO(1) { read { 1 == 2 } }, ERRNO(2) { read { fd >= fd } }, ALLOW { read }",
                {
                    {Data(0, {7}), SECCOMP_RET_ERRNO | 2},
                });
  // Any other architecture is killed.
  ExpectReturns("DEFAULT ALLOW", {
                                     {Data(0, {}, 0x40000003), SECCOMP_RET_KILL_THREAD},
                                     {Data(0), SECCOMP_RET_ALLOW},
                                 });
}

// 300 errno values, each returned once: returns that fall out of reach leave
// the cache while new ones enter it, and every call still gets its own errno.
TEST(Codegen, ManyValuedReturns) {
  std::string policy;
  std::vector<Case> cases;
  for (uint32_t i = 0; i < 300; i++) {
    const syscall_descriptor &row = amd64_syscall_list[i];
    policy += (i ? ", " : "") + std::string("ERRNO(") + std::to_string(i + 1) + ") { " +
              row.name + " }";
    cases.push_back({Data(static_cast<int>(row.nr)), SECCOMP_RET_ERRNO | (i + 1)});
  }
  ExpectReturns(policy.c_str(), cases);
}

TEST(Codegen, Limits) {
  // 18 operands need scratch cells 0 to 15; 19 would need cell 16.
  std::string operands = "fd";
  for (int i = 1; i < 18; i++) {
    operands += " | fd";
  }
  std::string fits = "ALLOW { read { (" + operands + ") == 1 } }";
  std::string too_deep = "ALLOW { read { (" + operands + " | fd) == 1 } }";
  Program prog = Compile(fits.c_str());
  EXPECT_EQ(Verify(prog), "");
  EXPECT_EQ(RunFilter(prog, Data(0, {1})).ret, SECCOMP_RET_ALLOW);
  EXPECT_EQ(CompileError(too_deep.c_str()), "Required stack size exceeds available BPF memory\n");

  // 340 filters of 100 tests each: over 65535 instructions.
  std::string chain = "fd == 1";
  for (int i = 2; i <= 100; i++) {
    chain += " || fd == " + std::to_string(i);
  }
  std::string huge = "ALLOW { ";
  for (int i = 0; i < 340; i++) {
    huge += (i ? ", read { " : "read { ") + chain + " }";
  }
  huge += " }";
  std::string error = CompileError(huge.c_str());
  EXPECT_EQ(error.rfind("Filter length exceeds maximum seccomp filter length: ", 0), 0u) << error;
  EXPECT_EQ(error.substr(error.size() - 9), " > 65535\n");
}

// Several target architectures: one tree each, chosen by the audit value;
// an architecture whose tree is all KILL gets no check of its own.
TEST(Codegen, TargetArchitectures) {
  moxel_ctxt *ctxt = moxel_ctxt_create();
  ctxt->target_archs = MOXEL_ARCH_X86 | MOXEL_ARCH_X86_64 | MOXEL_ARCH_AARCH64;
  moxel_set_input_string(ctxt, "ERRNO(1) { read ON x86 }, ERRNO(2) { read ON x86_64 }");
  sock_fprog fprog = {};
  ASSERT_EQ(moxel_compile(ctxt, &fprog), 0) << moxel_error_msg(ctxt);
  moxel_ctxt_destroy(&ctxt);
  Program prog(fprog.filter, fprog.filter + fprog.len);
  free(fprog.filter);
  ASSERT_EQ(Verify(prog), "");
  const uint32_t kI386 = 0x40000003, kAarch64 = 0xC00000B7;
  EXPECT_EQ(RunFilter(prog, Data(3, {}, kI386)).ret, SECCOMP_RET_ERRNO | 1u);
  EXPECT_EQ(RunFilter(prog, Data(0, {}, kI386)).ret, SECCOMP_RET_KILL_THREAD);
  EXPECT_EQ(RunFilter(prog, Data(0)).ret, SECCOMP_RET_ERRNO | 2u);
  EXPECT_EQ(RunFilter(prog, Data(63, {}, kAarch64)).ret, SECCOMP_RET_KILL_THREAD);
  // Checked: i386 and x86-64, the one processed last first; aarch64 is all
  // KILL and falls to the final return.
  ASSERT_EQ(prog[1].k, 0xC000003Eu);
  ASSERT_LT(2u + prog[1].jf, prog.size());
  EXPECT_EQ(prog[2 + prog[1].jf].k, kI386);
  int checks = 0;
  for (const sock_filter &insn : prog) {
    checks += insn.code == (BPF_JMP | BPF_JEQ | BPF_K) && (insn.k == kI386 || insn.k == 0xC000003E);
    EXPECT_NE(insn.k, kAarch64);
  }
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace moxel_test
