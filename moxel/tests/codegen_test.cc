// Generated programs instruction for instruction, and the generator's limits.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace moxel_test
