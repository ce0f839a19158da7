// Policy text in, objects or the exact first error out.
#include <gtest/gtest.h>

#include <string>

#include "moxel/tests/dump.h"

namespace moxel_test {
namespace {

// The message is compared whole, with its "line:column: " prefix, so a row breaks when either the
// wording or the reported position changes. Lines and columns count from 1.
struct ErrorCase {
  const char *text;
  const char *error;
};

void ExpectErrors(const std::vector<ErrorCase> &cases) {
  for (const ErrorCase &c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The policy text goes
    // into the failure output because the rows of a table all fail at this same source line.
    EXPECT_EQ(CompileError(c.text), c.error) << "policy: " << c.text;
  }
}

TEST(Lexer, Errors) {
  ExpectErrors({
      {"ALLOW { read } $", "1:16: unexpected char `$'"},
      {"ALLOW { read }\r\n", "1:15: unexpected char `\r'"},
      {"ALLOW { _read }", "1:9: unexpected char `_'"},
      {"ALLOW { read } = 1", "1:16: unexpected char `='"},
      {"ALLOW { read };", "1:15: unexpected char `;'"},
      {"ALLOW { \"read\" }", "1:9: unexpected char `\"'"},
      {"ALLOW @ { read }", "1:7: unexpected char `@'"},
      {"#define X -0", "1:11: unexpected char `-'"},
      {"#define X -0x1", "1:11: unexpected char `-'"},
      {"#define X - 1", "1:11: unexpected char `-'"},
      {"/* open\n comment", "2:1: unterminated comment"},
      {"ALLOW { read } /*", "1:16: unterminated comment"},
      // A complete text followed by a lexical error still fails, with no
      // syntax message on top.
      {"ALLOW { read }\n\n  $", "3:3: unexpected char `$'"},
      {"ALLOW { read } ALLOW {", "1:22: syntax error, unexpected end of file, expecting IDENTIFIER or SYSCALL or '}'"},
      {"ALLOW { read } ALLOW { $", "1:24: unexpected char `$'"},
  });
}

// The digits must fit 64 bits before a sign is applied: 18446744073709551616 is 2^64, one too
// many, and a minus in front does not rescue it. Prefixes are lowercase and need a valid digit
// after them. In `[0X1F]` the lexer returns the number 0 and then the identifier X1F, so the
// parser complains at column 18, one past the 0.
TEST(Lexer, NumberErrors) {
  ExpectErrors({
      {"#define X 0x10000000000000000", "1:11: number `0x10000000000000000' out of range"},
      {"#define X 18446744073709551616", "1:11: number `18446744073709551616' out of range"},
      {"#define X -18446744073709551616", "1:11: number `-18446744073709551616' out of range"},
      {"#define X 02000000000000000000000", "1:11: number `02000000000000000000000' out of range"},
      {"#define X 0b11111111111111111111111111111111111111111111111111111111111111111",
       "1:11: number `0b11111111111111111111111111111111111111111111111111111111111111111' out of range"},
      // Leading zero: octal, so 8 and 9 are refused instead of read as a prefix.
      {"#define X 09", "1:11: invalid digit in octal number `09'"},
      {"#define X 0778", "1:11: invalid digit in octal number `0778'"},
      // A number and a following letter are separate tokens.
      {"ALLOW { SYSCALL[0X1F] }", "1:18: syntax error, unexpected IDENTIFIER, expecting ']'"},
      {"ALLOW { SYSCALL[0x] }", "1:18: syntax error, unexpected IDENTIFIER, expecting ']'"},
      {"ALLOW { SYSCALL[0b2] }", "1:18: syntax error, unexpected IDENTIFIER, expecting ']'"},
  });
}

// A filename needs a blank before it. "could not include" shows that the line itself was read
// correctly and that the lookup failed. An empty name does not count as a filename, so its opening
// quote is reported as a stray character. When the input ends early, the position is that of the
// last piece read: the blank in column 9, or the directive itself in column 1.
TEST(Lexer, IncludeLineErrors) {
  ExpectErrors({
      {"#include\"a.pol\"\n", "1:9: unexpected filename"},
      {"#include \"a.pol\"\n", "1:10: could not include file `a.pol'"},
      {"#include x\n", "1:10: unexpected char `x'"},
      {"#include \"\"\n", "1:10: unexpected char `\"'"},
      {"#include ", "1:9: unterminated include statement"},
      {"#include", "1:1: unterminated include statement"},
      {"#includex", "1:9: unexpected char `x'"},
  });
}

// At end of file there is no character to point at, so the position is the start of the last piece
// read, blanks included: "ALLOW" gives 1:1, "ALLOW {" gives 1:7, and the blank after the comma in
// "ALLOW { read }, " gives 1:16. The list of expected tokens is part of the comparison, and so is
// its absence, so a grammar change that allows another next token can alter rows that seem
// unrelated.
TEST(Parser, SyntaxErrors) {
  ExpectErrors({
      {"", "1:1: syntax error, unexpected end of file"},
      {"  // only a comment\n/* and another */\n\t", "3:1: syntax error, unexpected end of file"},
      {"ALLOW", "1:1: syntax error, unexpected end of file, expecting '{'"},
      {"ALLOW {", "1:7: syntax error, unexpected end of file, expecting IDENTIFIER or SYSCALL or '}'"},
      {"ALLOW { read, }", "1:15: syntax error, unexpected '}', expecting IDENTIFIER or SYSCALL"},
      {"ALLOW { read }, ", "1:16: syntax error, unexpected end of file"},
      {"ALLOW { read } ,", "1:16: syntax error, unexpected end of file"},
      {"ALLOW { read { } }x", "1:19: syntax error, unexpected IDENTIFIER, expecting end of file"},
      {"ALLOW { read { fd } }", "1:19: syntax error, unexpected '}'"},
      {"ALLOW { read { fd == 1 == 2 } }", "1:24: syntax error, unexpected EQ, expecting '}' or ','"},
      {"ALLOW { read { fd == } }", "1:22: syntax error, unexpected '}', expecting IDENTIFIER or NUMBER or '('"},
      {"POLICY p { POLICY q { } }", "1:12: syntax error, unexpected POLICY"},
      {"POLICY { }", "1:8: syntax error, unexpected '{', expecting IDENTIFIER"},
      {"DEFAULT", "1:1: syntax error, unexpected end of file"},
      {"DEFAULT ERRNO", "1:9: syntax error, unexpected end of file, expecting '('"},
      {"ERRNO(x) { }", "1:7: syntax error, unexpected IDENTIFIER, expecting NUMBER"},
      {"# define X", "1:10: syntax error, unexpected end of file, expecting NUMBER"},
      {"#define 1 2", "1:9: syntax error, unexpected NUMBER, expecting IDENTIFIER"},
      {"ALLOW { read ON }", "1:17: syntax error, unexpected '}', expecting IDENTIFIER or '{'"},
      {"ALLOW { read ON { } }", "1:19: syntax error, unexpected '}', expecting IDENTIFIER"},
      {"ALLOW { read(a,) }", "1:16: syntax error, unexpected ')', expecting IDENTIFIER"},
      {"USE", "1:1: syntax error, unexpected end of file, expecting IDENTIFIER"},
  });
}

// These texts fit the grammar and fail on their meaning. Architectures are duplicates when they
// share a bit, whatever the spelling, as x86_64 and AMD64 do. In TRACE(-1) the value reaches the
// range check as the 64-bit number 18446744073709551615; it is not cut to 16 bits first. The
// seventh argument, `g` in column 32, is the first one too many.
TEST(Parser, SemanticErrors) {
  ExpectErrors({
      {"#define X 1\n#define X 1\n#define X 2",
       "3:1: Redefinition of constant `X' with different value (was: 1 is: 2)"},
      {"POLICY a { }\nPOLICY a { ALLOW { read } }", "2:1: Redefinition of policy `a'"},
      {"USE b\nPOLICY b { }", "1:5: Undefined policy `b'"},
      {"POLICY a { USE a }", "1:16: Undefined policy `a'"},
      {"DEFAULT ALLOW\nDEFAULT ALLOW", "2:1: Redefinition of default action"},
      {"ERRNO(65536) { read }", "1:7: Errno value 65536 out of range (0-65535)"},
      {"TRAP(65536) { read }", "1:6: Trap value 65536 out of range (0-65535)"},
      {"TRACE(-1) { read }", "1:7: Trace value 18446744073709551615 out of range (0-65535)"},
      {"ALLOW { read ON arm32 }", "1:17: Unknown architecture `arm32'"},
      {"ALLOW { read ON { x86, m68k, arm32 } }", "1:30: Unknown architecture `arm32'"},
      {"ALLOW { read ON { x86_64, AMD64 } }", "1:27: Duplicate architecture `AMD64'"},
      {"ALLOW { read ON { mips, mipso32 } }", "1:25: Duplicate architecture `mipso32'"},
      {"ALLOW { read(a, b, a) }", "1:20: Redefinition of argument `a'"},
      {"ALLOW { read(a, b, c, d, e, f, g) }", "1:32: Too many arguments defined for syscall"},
  });
}

// The deepest tree has depth 200; the check points at the node's first part.
TEST(Parser, ExpressionDepthLimit) {
  // Each `!` puts one more level on top of the comparison, so a count of 199 gives depth 200 and a
  // count of 200 gives 201.
  auto nots = [](int count) {
    return "ALLOW { read { " + std::string(count, '!') + "(fd == 1) } }";
  };
  EXPECT_EQ(Parse(nots(199).c_str()).result, 0);  // EQ is depth 1
  // "ALLOW { read { " is 15 characters long, so column 16 is the outermost `!`, the node that goes
  // over the limit.
  EXPECT_EQ(CompileError(nots(200).c_str()), "1:16: Max expression depth (200) exceeded");

  // The loop starts at 1 because the first comparison is already in the string, which makes count
  // the number of comparisons. The comma builds the same OR node as `||`.
  auto ors = [](int count) {
    std::string cond = "fd == 0";
    for (int i = 1; i < count; i++) {
      cond += ", fd == " + std::to_string(i);
    }
    return "ALLOW { read { " + cond + " } }";
  };
  // n comparisons joined by n-1 left-nested ORs: depth n.
  EXPECT_EQ(Parse(ors(200).c_str()).result, 0);
  // The top OR begins where its leftmost comparison begins, so the error lands on the first `fd`
  // and not on the 201st comparison.
  EXPECT_EQ(CompileError(ors(201).c_str()), "1:16: Max expression depth (200) exceeded");
}

// Parentheses add no node but use parser stack: deep nesting works up to the
// stack limit, then the parser gives up with its own message.
TEST(Parser, StackLimit) {
  // The parentheses wrap the operand `fd`, not the comparison, so the tree stays (EQ fd 1)
  // whatever the count.
  auto nested = [](int count) {
    return "ALLOW { read { " + std::string(count, '(') + "fd" + std::string(count, ')') +
           " == 1 } }";
  };
  // 1000 is five times the expression depth limit, so success here shows that parentheses do not
  // count towards it.
  Parsed deep = Parse(nested(1000).c_str());
  EXPECT_EQ(deep.result, 0) << deep.error;
  EXPECT_EQ(deep.dump, "policy @main (main)\n  0x2\n    read@1:9 0x1ff (EQ fd 1)\n");
  // Six stack entries precede the first parenthesis, so the 9994th one (at
  // column 15 + 9994) fills the 10000 entries.
  EXPECT_EQ(CompileError(nested(10000).c_str()), "1:10009: memory exhausted");
}

// In a dump, a policy line is followed by its actions as hex words, and each action by its
// filters. A filter shows the call with its line:column, declared arguments if there are any, the
// architecture mask, and the condition in prefix form. The mask is 0x1ff when the policy has no ON
// clause.
struct DumpCase {
  const char *text;
  const char *dump;
};

void ExpectDumps(const std::vector<DumpCase> &cases) {
  for (const DumpCase &c : cases) {
    Parsed parsed = Parse(c.text);
    // A failed parse prints its own error here; the dump is compared regardless, which shows how
    // far the parser got.
    EXPECT_EQ(parsed.result, 0) << "policy: " << c.text << "\nerror: " << parsed.error;
    EXPECT_EQ(parsed.dump, c.dump) << "policy: " << c.text;
  }
}

// Negation wraps modulo 2^64, so -1 becomes 0xffffffffffffffff and -18446744073709551615 becomes
// 1. A repeated definition with an equal value leaves a single entry, even if the two are spelled
// in different bases.
TEST(Parser, Numbers) {
  ExpectDumps({
      {"#define A 0x1F\n#define B 0xabcDEF\n#define C 0b101\n#define D 017\n#define E 0\n"
       "#define F 00\n#define G 42\n#define H -1\n#define I 18446744073709551615\n"
       "#define J -18446744073709551615\n#define K 01777777777777777777777",
       "const A=0x1f\nconst B=0xabcdef\nconst C=0x5\nconst D=0xf\nconst E=0x0\nconst F=0x0\n"
       "const G=0x2a\nconst H=0xffffffffffffffff\nconst I=0xffffffffffffffff\nconst J=0x1\n"
       "const K=0xffffffffffffffff\n"},
      // The same value twice is no redefinition; blanks may follow '#'.
      {"#define X 5\n#  define X 0x5", "const X=0x5\n"},
  });
}

// The argument sits in the low 16 bits of the action word, below the action's own code:
// ERRNO(65535) is 0x20000 + 0xffff = 0x2ffff and TRACE(7) is 0x40007. KILL, KILL_THREAD and DENY
// share the code 0x1. A group without filters still yields its action, and a DEFAULT alone creates
// no main policy.
TEST(Parser, Actions) {
  ExpectDumps({
      {"ALLOW { read } LOG { read } KILL { read } KILL_THREAD { read } DENY { read }\n"
       "KILL_PROCESS { read } USER_NOTIF { read } ERRNO(65535) { read } TRAP(0) { read }\n"
       "TRACE(7) { read } ERRNO(0) { }",
       "policy @main (main)\n"
       "  0x2\n    read@1:9 0x1ff\n"
       "  0x3\n    read@1:22 0x1ff\n"
       "  0x1\n    read@1:36 0x1ff\n"
       "  0x1\n    read@1:57 0x1ff\n"
       "  0x1\n    read@1:71 0x1ff\n"
       "  0x4\n    read@2:16 0x1ff\n"
       "  0x5\n    read@2:36 0x1ff\n"
       "  0x2ffff\n    read@2:58 0x1ff\n"
       "  0x10000\n    read@2:75 0x1ff\n"
       "  0x40007\n    read@3:12 0x1ff\n"
       "  0x20000\n"},
      {"DEFAULT ERRNO(1)", "default 0x20001\n"},
      {"DEFAULT KILL_PROCESS\nALLOW { read }", "default 0x4\npolicy @main (main)\n  0x2\n    read@2:9 0x1ff\n"},
  });
}

TEST(Parser, PoliciesAndMain) {
  ExpectDumps({
      // Top-level groups accumulate in one main policy, registered when the
      // first group ends; named policies register at their closing brace.
      {"POLICY a { ALLOW { read } }\n"
       "USE a, ERRNO(1) { write }\n"
       "POLICY b { USE a, KILL { close } }\n"
       "POLICY empty { }\n"
       "KILL { close }",
       "policy a\n  0x2\n    read@1:20 0x1ff\n"
       "policy @main (main)\n  USE a\n  0x20001\n    write@2:19 0x1ff\n  0x1\n    close@5:8 0x1ff\n"
       "policy b\n  USE a\n  0x1\n    close@3:26 0x1ff\n"
       "policy empty\n"},
      // Only definitions: no main policy.
      {"POLICY a { }", "policy a\n"},
  });
}

// An ON list ORs its bits: x86 (0x8) and Arm64 (0x4) give 0xc. Calls given by number are dumped as
// `#5` without a position. `write()` declares an empty argument list and is dumped differently
// from plain `write`. Empty condition braces add no condition.
TEST(Parser, Filters) {
  ExpectDumps({
      {"ALLOW { read ON amd64, write, close ON { x86, Arm64 }, open ON { mips64 } { } }",
       "policy @main (main)\n  0x2\n    read@1:9 0x10\n    write@1:24 0x1ff\n"
       "    close@1:31 0xc\n    open@1:56 0x40\n"},
      // A constant names the call by number (low 32 bits).
      {"#define NR 0x100000005\nALLOW { NR, SYSCALL[7], SYSCALL[0x100000008] }",
       "const NR=0x100000005\npolicy @main (main)\n  0x2\n    #5 0x1ff\n    #7 0x1ff\n    #8 0x1ff\n"},
      {"ALLOW { read(a, b) { a == 1 }, write() }",
       "policy @main (main)\n  0x2\n    read@1:9(a/8,b/8) 0x1ff (EQ a 1)\n    write@1:32() 0x1ff\n"},
      {"ALLOW /* a\n block */ { read // a line\n }",
       "policy @main (main)\n  0x2\n    read@2:13 0x1ff\n"},
  });
}

// Unlike in C, `&` and `|` bind tighter than the comparisons: `buf & 0xff == 0` means (buf & 0xff)
// == 0. A comma and `||` have equal rank and group to the left, which is why the first row nests
// one OR inside another.
TEST(Parser, Conditions) {
  ExpectDumps({
      // ',' and || are OR, && binds tighter; comparisons take bit expressions.
      {"ALLOW { read { fd == 1 || fd == 2 && count > 3, !(buf & 0xff == 0) } }",
       "policy @main (main)\n  0x2\n    read@1:9 0x1ff "
       "(OR (OR (EQ fd 1) (AND (EQ fd 2) (GT count 3))) (NOT (EQ (BIT_AND buf 255) 0)))\n"},
      {"ALLOW { read { fd | 1 & 2 | 4 != 0, fd < 1 && fd <= 2 && fd >= 3 } }",
       "policy @main (main)\n  0x2\n    read@1:9 0x1ff "
       "(OR (NEQ (BIT_OR (BIT_OR fd (BIT_AND 1 2)) 4) 0) (AND (AND (LT fd 1) (LE fd 2)) (GE fd 3)))\n"},
      // A parenthesised operand and a parenthesised comparison.
      {"ALLOW { read { (fd) == 1, (fd == 2), ((fd | 1)) == 3 } }",
       "policy @main (main)\n  0x2\n    read@1:9 0x1ff "
       "(OR (OR (EQ fd 1) (EQ fd 2)) (EQ (BIT_OR fd 1) 3))\n"},
      // Constants in conditions become numbers at once.
      {"#define ONE 1\nALLOW { read { fd == ONE } }",
       "const ONE=0x1\npolicy @main (main)\n  0x2\n    read@2:9 0x1ff (EQ fd 1)\n"},
  });
}

}  // namespace
}  // namespace moxel_test
