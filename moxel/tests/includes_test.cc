// #include: search paths, nesting, errors inside included files and the
// closing of every file on every path.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "moxel/moxel.h"
#include "moxel/tests/dump.h"

namespace moxel_test {
namespace {

class Includes : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/moxel-includes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ctxt_ = moxel_ctxt_create();
  }
  void TearDown() override {
    moxel_ctxt_destroy(&ctxt_);
    std::filesystem::remove_all(dir_);
  }
  // Writes `text' to `name' under the test directory; returns the path.
  std::string Write(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  void AddPath(const std::string &sub) {
    std::string path = sub.empty() ? dir_ : dir_ + "/" + sub;
    ASSERT_EQ(includes_add_search_path(ctxt_, path.c_str()), 0);
  }
  std::string dir_;
  moxel_ctxt *ctxt_ = nullptr;
};

TEST_F(Includes, ReadsIncludedFilesInPlace) {
  AddPath("inc");
  std::string a = Write("inc/a.pol", "ALLOW { read }\n#include \"b.pol\"\n");
  std::string b = Write("inc/b.pol", "\n  ERRNO(1) { close } /* left open");
  Parsed parsed = Parse(ctxt_, "KILL { open },\n#include \"a.pol\"\nALLOW { write }");
  ASSERT_EQ(parsed.result, 0) << parsed.error;
  EXPECT_EQ(parsed.dump, "policy @main (main)\n"
                         "  0x1\n    open@1:8 0x1ff\n"
                         "  0x2\n    read@" + a + ":1:9 0x1ff\n"
                         "  0x20001\n    close@" + b + ":2:14 0x1ff\n"
                         "  0x2\n    write@3:9 0x1ff\n");
  EXPECT_EQ(includes_depth(ctxt_), 0);
  EXPECT_TRUE(includes_stack_is_empty(ctxt_));
}

TEST_F(Includes, SearchPathsInOrder) {
  AddPath("empty");
  AddPath("first");
  AddPath("second");
  std::filesystem::create_directories(dir_ + "/empty");
  std::string first = Write("first/p.pol", "ALLOW { read }\n");
  Write("second/p.pol", "ALLOW { write }\n");
  Write("second/q.pol", "ALLOW { close }\n");
  Parsed parsed = Parse(ctxt_, "#include \"p.pol\"\n#include \"q.pol\"\n");
  ASSERT_EQ(parsed.result, 0) << parsed.error;
  EXPECT_EQ(parsed.dump, "policy @main (main)\n  0x2\n    read@" + first +
                             ":1:9 0x1ff\n  0x2\n    close@" + dir_ + "/second/q.pol:1:9 0x1ff\n");
}

TEST_F(Includes, Errors) {
  AddPath("");
  std::string bad = Write("bad.pol", "ALLOW { read } }\n");
  Write("outer.pol", "\n#include \"bad.pol\"\n");
  Write("ok.pol", "ALLOW { read }\n");
  Write("twice.pol", "DEFAULT ALLOW\nDEFAULT ALLOW\n");
  Write("lex.pol", "ALLOW { read }\n  $");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"#include \"missing.pol\"\n", "1:10: could not include file `missing.pol'"},
      // A directory is no policy file (reading it would fail in the scanner).
      {"#include \".\"\n", "1:10: could not include file `.'"},
      // Syntax errors in an included file name the file; others do not.
      {"#include \"outer.pol\"\n", bad + ":1:16: syntax error, unexpected '}', expecting end of file"},
      {"#include \"twice.pol\"\n", "2:1: Redefinition of default action"},
      {"#include \"lex.pol\"\n", "2:3: unexpected char `$'"},
      // The including line goes on after the file and must end with a newline.
      {"#include \"ok.pol\"", "1:10: unterminated include statement"},
      {"#include \"ok.pol\" ALLOW { write }\n", "1:19: unexpected char `A'"},
      {"#include \"ok.pol\" \"ok.pol\"\n", "1:19: unexpected filename"},
  };
  for (const auto &c : cases) {
    Parsed parsed = Parse(ctxt_, c.text.c_str());
    EXPECT_EQ(parsed.result, -1) << c.text;
    EXPECT_EQ(parsed.error, c.error) << c.text;
    EXPECT_TRUE(includes_stack_is_empty(ctxt_)) << c.text;
  }
}

// A zero byte cuts the name short, here to nothing: the search path itself,
// a directory.
TEST_F(Includes, NameWithZeroByte) {
  AddPath("");
  const char text[] = "#include \"\0x\"\n";
  FILE *file = fmemopen(const_cast<char *>(text), sizeof(text) - 1, "r");
  ASSERT_NE(file, nullptr);
  moxel_set_input_file(ctxt_, file);
  sock_fprog prog = {};
  EXPECT_EQ(moxel_compile(ctxt_, &prog), -1);
  EXPECT_STREQ(moxel_error_msg(ctxt_), "1:10: could not include file `'");
  fclose(file);
}

// A file that includes itself stops at the 16th level; every open file is
// closed, and the context compiles normally afterwards.
TEST_F(Includes, DepthLimit) {
  AddPath("");
  Write("self.pol", "ALLOW { read },\n#include \"self.pol\"\n");
  Parsed parsed = Parse(ctxt_, "#include \"self.pol\"\n");
  EXPECT_EQ(parsed.result, -1);
  EXPECT_EQ(parsed.error, "2:10: maximum include depth (16) exceeded");
  EXPECT_EQ(includes_depth(ctxt_), 0);

  Write("three.pol", "#include \"two.pol\"\n");
  Write("two.pol", "#include \"one.pol\"\n");
  Write("one.pol", "ALLOW { read }\n");
  parsed = Parse(ctxt_, "#include \"three.pol\"\n");
  EXPECT_EQ(parsed.result, 0) << parsed.error;
  EXPECT_EQ(parsed.dump, "policy @main (main)\n  0x2\n    read@" + dir_ + "/one.pol:1:9 0x1ff\n");
}

}  // namespace
}  // namespace moxel_test
