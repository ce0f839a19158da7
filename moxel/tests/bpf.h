// A classic-BPF toolbox of the tests' own: a disassembler, an interpreter
// over the kernel's seccomp data, and a verifier with the kernel's rules for
// seccomp programs. Independent of the generator, so that it can judge it.
#ifndef MOXEL_TESTS_BPF_H
#define MOXEL_TESTS_BPF_H

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace moxel_test {

using Program = std::vector<sock_filter>;

// "LD W ABS 4", "JEQ #0xC000003E, jt 0, jf 3", "RET #0": one instruction.
std::string Disassemble(const sock_filter &insn);
// One line per instruction, "position: instruction".
std::string Disassemble(const Program &prog);

struct RunResult {
  uint32_t ret = 0;
  // Instructions executed, the return included.
  int steps = 0;
  // Set when the program did something the kernel would not allow.
  std::string fault;
};

RunResult RunFilter(const Program &prog, const seccomp_data &data);

// Empty when the kernel would load the program as a seccomp filter, else
// what it would refuse.
std::string Verify(const Program &prog);

// Compiles `text' for x86-64; fails the test on a compile error.
Program Compile(const char *text);

seccomp_data Data(int nr, std::vector<uint64_t> args = {},
                  uint32_t arch = 0xC000003E /* x86-64 */);

}  // namespace moxel_test

#endif  // MOXEL_TESTS_BPF_H
