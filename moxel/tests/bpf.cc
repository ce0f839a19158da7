/*
 * Turns policy text into classic BPF programs and prints, checks and executes them for the tests.
 * In the differential test, Compile yields a program, Verify applies the load-time rules, and
 * RunFilter executes it on one seccomp_data at a time, with Disassemble supplying the text for
 * failure messages. The functions share no mutable state. They do share the name tables: JumpName
 * and AluName decide both what Disassemble can spell and which conditional jumps and arithmetic
 * Verify accepts, so a name added for printing also widens the check.
 */
#include "moxel/tests/bpf.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "moxel/moxel.h"

namespace moxel_test {
namespace {

// Small operands print in decimal and larger ones in hex: 65535 gives "#65535", 65536 gives
// "#0x10000".
std::string Imm(uint32_t k) {
  char buf[32];
  snprintf(buf, sizeof(buf), k > 0xFFFF ? "#0x%X" : "#%u", k);
  return buf;
}

// Null means "not a conditional jump"; callers use that as a membership test. BPF_JA is left out
// because it has a single target in k and is matched separately by its whole code.
const char *JumpName(uint16_t op) {
  switch (op) {
    case BPF_JEQ: return "JEQ";
    case BPF_JGT: return "JGT";
    case BPF_JGE: return "JGE";
    case BPF_JSET: return "JSET";
    default: return nullptr;
  }
}

const char *AluName(uint16_t op) {
  switch (op) {
    case BPF_ADD: return "ADD";
    case BPF_SUB: return "SUB";
    case BPF_MUL: return "MUL";
    case BPF_DIV: return "DIV";
    case BPF_OR: return "OR";
    case BPF_AND: return "AND";
    case BPF_LSH: return "LSH";
    case BPF_RSH: return "RSH";
    case BPF_NEG: return "NEG";
    case BPF_MOD: return "MOD";
    case BPF_XOR: return "XOR";
    default: return nullptr;
  }
}

}  // namespace

std::string Disassemble(const sock_filter &insn) {
  char buf[96];
  const uint16_t code = insn.code;
  switch (code) {
    case BPF_LD | BPF_W | BPF_ABS: snprintf(buf, sizeof(buf), "LD W ABS %u", insn.k); return buf;
    case BPF_LD | BPF_IMM: return "LD IMM " + Imm(insn.k);
    case BPF_LDX | BPF_MEM: snprintf(buf, sizeof(buf), "LDX MEM %u", insn.k); return buf;
    case BPF_LD | BPF_MEM: snprintf(buf, sizeof(buf), "LD MEM %u", insn.k); return buf;
    case BPF_ST: snprintf(buf, sizeof(buf), "ST %u", insn.k); return buf;
    case BPF_MISC | BPF_TAX: return "TAX";
    case BPF_MISC | BPF_TXA: return "TXA";
    case BPF_JMP | BPF_JA: snprintf(buf, sizeof(buf), "JA %u", insn.k); return buf;
    case BPF_RET | BPF_K: return "RET " + Imm(insn.k);
    case BPF_RET | BPF_A: return "RET A";
    default: break;
  }
  if (BPF_CLASS(code) == BPF_JMP && JumpName(BPF_OP(code))) {
    std::string operand = BPF_SRC(code) == BPF_X ? "X" : Imm(insn.k);
    snprintf(buf, sizeof(buf), "%s %s, jt %u, jf %u", JumpName(BPF_OP(code)), operand.c_str(),
             insn.jt, insn.jf);
    return buf;
  }
  if (BPF_CLASS(code) == BPF_ALU && AluName(BPF_OP(code))) {
    return std::string("ALU ") + AluName(BPF_OP(code)) + " " +
           (BPF_SRC(code) == BPF_X ? std::string("X") : Imm(insn.k));
  }
  snprintf(buf, sizeof(buf), "?? code 0x%X jt %u jf %u k 0x%X", code, insn.jt, insn.jf, insn.k);
  return buf;
}

std::string Disassemble(const Program &prog) {
  std::string text;
  for (size_t i = 0; i < prog.size(); i++) {
    text += std::to_string(i) + ": " + Disassemble(prog[i]) + "\n";
  }
  return text;
}

// Interprets the program with an accumulator a, an index register x and the scratch cells.
// Whatever it cannot execute ends the run with r.fault set and r.ret still 0, so callers must look
// at fault before trusting ret.
RunResult RunFilter(const Program &prog, const seccomp_data &data) {
  RunResult r;
  uint32_t a = 0, x = 0;
  uint32_t mem[BPF_MEMWORDS] = {};
  // The data is viewed as 32-bit words because loads are word-sized: offset 4 is words[1], the
  // arch field, and offset 16 is words[4], the first half of args[0] in memory order.
  uint32_t words[sizeof(seccomp_data) / 4];
  memcpy(words, &data, sizeof(words));
  size_t pc = 0;
  while (true) {
    if (pc >= prog.size()) {
      r.fault = "ran off the end";
      return r;
    }
    // pc already points at the next instruction from here on, which is what jump offsets are
    // relative to.
    const sock_filter &insn = prog[pc++];
    r.steps++;
    const uint16_t code = insn.code;
    const uint32_t src = BPF_SRC(code) == BPF_X ? x : insn.k;
    switch (BPF_CLASS(code)) {
      case BPF_RET:
        r.ret = BPF_RVAL(code) == BPF_A ? a : insn.k;
        return r;
      case BPF_LD:
        // Alignment and bound together keep the index inside words: the structure has 64 bytes, so
        // the last accepted offset is 60, words[15].
        if (BPF_MODE(code) == BPF_ABS && BPF_SIZE(code) == BPF_W && insn.k % 4 == 0 &&
            insn.k < sizeof(seccomp_data)) {
          a = words[insn.k / 4];
        } else if (BPF_MODE(code) == BPF_IMM) {
          a = insn.k;
        } else if (BPF_MODE(code) == BPF_MEM && insn.k < BPF_MEMWORDS) {
          a = mem[insn.k];
        } else {
          r.fault = "bad load " + Disassemble(insn);
          return r;
        }
        break;
      case BPF_LDX:
        if (BPF_MODE(code) == BPF_MEM && insn.k < BPF_MEMWORDS) {
          x = mem[insn.k];
        } else if (BPF_MODE(code) == BPF_IMM) {
          x = insn.k;
        } else {
          r.fault = "bad load " + Disassemble(insn);
          return r;
        }
        break;
      case BPF_ST:
      case BPF_STX:
        if (insn.k >= BPF_MEMWORDS) {
          r.fault = "bad store";
          return r;
        }
        mem[insn.k] = BPF_CLASS(code) == BPF_ST ? a : x;
        break;
      case BPF_MISC:
        if (BPF_MISCOP(code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
      case BPF_ALU:
        switch (BPF_OP(code)) {
          case BPF_ADD: a += src; break;
          case BPF_SUB: a -= src; break;
          case BPF_MUL: a *= src; break;
          case BPF_OR: a |= src; break;
          case BPF_AND: a &= src; break;
          case BPF_XOR: a ^= src; break;
          // Shifting a 32-bit value by 32 or more is undefined in C++, so such counts are given
          // the result 0 explicitly.
          case BPF_LSH: a = src < 32 ? a << src : 0; break;
          case BPF_RSH: a = src < 32 ? a >> src : 0; break;
          case BPF_NEG: a = -a; break;
          case BPF_DIV:
          case BPF_MOD:
            if (src == 0) {
              return r;  // the kernel returns 0
            }
            a = BPF_OP(code) == BPF_DIV ? a / src : a % src;
            break;
          default: r.fault = "bad alu"; return r;
        }
        break;
      case BPF_JMP: {
        if (BPF_OP(code) == BPF_JA) {
          pc += insn.k;
          break;
        }
        bool taken;
        switch (BPF_OP(code)) {
          case BPF_JEQ: taken = a == src; break;
          case BPF_JGT: taken = a > src; break;
          case BPF_JGE: taken = a >= src; break;
          case BPF_JSET: taken = (a & src) != 0; break;
          default: r.fault = "bad jump"; return r;
        }
        // For a jump at position 3 with jt 0 and jf 3, pc is 4 here, so it continues at 4 when
        // taken and at 7 otherwise. A target past the end is caught at the top of the loop.
        pc += taken ? insn.jt : insn.jf;
        break;
      }
      default:
        r.fault = "bad class";
        return r;
    }
  }
}

namespace {

// Whether the kernel's seccomp checker accepts the instruction itself.
bool AllowedInsn(const sock_filter &insn) {
  const uint16_t code = insn.code;
  switch (code) {
    case BPF_LD | BPF_W | BPF_ABS:
      return insn.k < sizeof(seccomp_data) && insn.k % 4 == 0;
    case BPF_LD | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_W | BPF_LEN:
    case BPF_RET | BPF_K:
    case BPF_RET | BPF_A:
    case BPF_LD | BPF_IMM:
    case BPF_LDX | BPF_IMM:
    case BPF_MISC | BPF_TAX:
    case BPF_MISC | BPF_TXA:
    case BPF_JMP | BPF_JA:
      return true;
    case BPF_LD | BPF_MEM:
    case BPF_LDX | BPF_MEM:
    case BPF_ST:
    case BPF_STX:
      // Verify relies on this bound: it shifts 1u by k to track cells in a 16-bit mask, and does
      // so only after this check has passed.
      return insn.k < BPF_MEMWORDS;
    default: break;
  }
  if (BPF_CLASS(code) == BPF_ALU) {
    // Only a constant zero divisor can be refused up front; a zero in X is known only at run time,
    // where RunFilter ends with 0.
    if ((BPF_OP(code) == BPF_DIV || BPF_OP(code) == BPF_MOD) && BPF_SRC(code) == BPF_K &&
        insn.k == 0) {
      return false;
    }
    return AluName(BPF_OP(code)) != nullptr;
  }
  return BPF_CLASS(code) == BPF_JMP && JumpName(BPF_OP(code)) != nullptr;
}

}  // namespace

// One forward pass is enough because jump offsets are unsigned: every predecessor of an
// instruction comes before it, so written[pc] is final when pc is reached. The first problem found
// is returned.
std::string Verify(const Program &prog) {
  if (prog.empty() || prog.size() > BPF_MAXINSNS) {
    return "length " + std::to_string(prog.size());
  }
  const size_t len = prog.size();
  // Scratch cells written on every path to each instruction (all of them
  // for instructions no path reaches yet).
  std::vector<uint16_t> written(len, 0xFFFF);
  // Nothing has been stored on entry, so a load from a cell needs an earlier store on every path.
  written[0] = 0;
  for (size_t pc = 0; pc < len; pc++) {
    const sock_filter &insn = prog[pc];
    if (!AllowedInsn(insn)) {
      return std::to_string(pc) + ": not allowed: " + Disassemble(insn);
    }
    uint16_t cells = written[pc];
    const uint16_t code = insn.code;
    if ((code == (BPF_LD | BPF_MEM) || code == (BPF_LDX | BPF_MEM)) &&
        !(cells & (1u << insn.k))) {
      return std::to_string(pc) + ": reads scratch cell " + std::to_string(insn.k) +
             " before it is written";
    }
    if (code == BPF_ST || code == BPF_STX) {
      cells |= static_cast<uint16_t>(1u << insn.k);
    }
    // Intersects the target's cells with those known here. If one branch stores cell 3 and the
    // other does not, bit 3 is cleared where they meet, and a later load of cell 3 is refused.
    // Returns false for a target outside the program.
    auto flow = [&](size_t to) {
      if (to < len) {
        written[to] &= cells;
      }
      return to < len;
    };
    if (BPF_CLASS(code) == BPF_RET) {
      // The kernel carries the cells known here on to the next
      // instruction, as if the return fell through.
      flow(pc + 1);
      // The result of flow is ignored, since a return may well be the last instruction.
      continue;
    }
    if (code == (BPF_JMP | BPF_JA)) {
      // Compares k with the room left before adding it: with 5 instructions and the jump at 2, k
      // may be 0 or 1, and 1 lands on the last instruction.
      if (insn.k >= len - pc - 1 || !flow(pc + 1 + insn.k)) {
        return std::to_string(pc) + ": jump out of range";
      }
      continue;
    }
    if (BPF_CLASS(code) == BPF_JMP) {
      if (!flow(pc + 1 + insn.jt) || !flow(pc + 1 + insn.jf)) {
        return std::to_string(pc) + ": jump out of range";
      }
      continue;
    }
    if (!flow(pc + 1)) {
      return std::to_string(pc) + ": falls off the end";
    }
  }
  if (BPF_CLASS(prog[len - 1].code) != BPF_RET) {
    return "last instruction is no return";
  }
  return "";
}

// A compile error is recorded as a non-fatal failure and yields an empty program, so callers that
// go on to use the result should check for that first.
Program Compile(const char *text) {
  moxel_ctxt *ctxt = moxel_ctxt_create();
  moxel_set_input_string(ctxt, text);
  sock_fprog fprog = {};
  int result = moxel_compile(ctxt, &fprog);
  // Fetched while the context still exists; it may be null, hence the fallback in the message.
  const char *error = moxel_error_msg(ctxt);
  EXPECT_EQ(result, 0) << text << "\n" << (error ? error : "");
  Program prog;
  if (result == 0) {
    // The instruction array belongs to the caller after a successful compile, so it is copied into
    // the vector and then freed.
    prog.assign(fprog.filter, fprog.filter + fprog.len);
    free(fprog.filter);
  }
  moxel_ctxt_destroy(&ctxt);
  return prog;
}

// Arguments not given stay zero, as does the instruction pointer, and those beyond the sixth are
// ignored.
seccomp_data Data(int nr, std::vector<uint64_t> args, uint32_t arch) {
  seccomp_data data = {};
  data.nr = nr;
  data.arch = arch;
  for (size_t i = 0; i < args.size() && i < 6; i++) {
    data.args[i] = args[i];
  }
  return data;
}

}  // namespace moxel_test
