// Random policies against random system calls: the generated program, run by
// the test's interpreter, must return what the policy means, as a reference
// evaluator written from the language's rules computes it, and the kernel's
// checks must accept every program.
//
// The reference semantics: a call under another audit architecture is
// killed; otherwise the filters, in text order with every policy taking part
// at its first USE only, are tried for the call's number and the first one
// without a condition, or whose condition holds, gives the action; no filter
// gives the default (KILL when unset). A comparison is made on 64 bits when
// an 8-byte argument or a number above 0xFFFFFFFF takes part in it once its
// constant parts are folded, else on the low 32 bits; a 2-byte argument is
// its low 16 bits.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "moxel/tests/bpf.h"

namespace moxel_test {
namespace {

constexpr uint32_t kX86_64 = 0xC000003E;

struct Arg {
  const char *name;
  int size;
};

struct Call {
  const char *text;  // as written in the policy
  int nr;
  std::vector<Arg> args;
};

// A few x86-64 calls with arguments of every size, and one by number with
// custom (8-byte) arguments.
const std::vector<Call> kCalls = {
    {"read", 0, {{"fd", 4}, {"buf", 8}, {"count", 8}}},
    {"write", 1, {{"fd", 4}, {"buf", 8}, {"count", 8}}},
    {"close", 3, {{"fd", 4}}},
    {"dup2", 33, {{"oldfd", 4}, {"newfd", 4}}},
    {"kill", 62, {{"pid", 4}, {"sig", 4}}},
    {"chmod", 90, {{"filename", 8}, {"mode", 2}}},
    {"fchmod", 91, {{"fd", 4}, {"mode", 2}}},
    {"futex", 202, {{"uaddr", 8}, {"op", 4}, {"val", 4}, {"utime", 8}, {"uaddr2", 8}, {"val3", 4}}},
    {"openat", 257, {{"dfd", 4}, {"filename", 8}, {"flags", 4}, {"mode", 2}}},
    {"SYSCALL[1000](a, b)", 1000, {{"a", 8}, {"b", 8}}},
};

// A bit expression: a number, an argument, or | and & of two.
struct Val {
  enum Kind { kNum, kArg, kOr, kAnd } kind;
  uint64_t num = 0;
  int arg = 0;
  std::shared_ptr<Val> l, r;
};

struct Cond {
  enum Kind { kCmp, kNot, kAnd, kOr } kind;
  std::string op;  // kCmp: "==", "!=", ">", "<", ">=", "<="
  std::shared_ptr<Val> vl, vr;
  std::shared_ptr<Cond> a, b;
};

struct Filter {
  const Call *call;
  std::shared_ptr<Cond> cond;  // null: none
};

struct Action {
  std::string text;
  uint32_t ret;
};

struct Entry {
  int use = -1;  // index of the used policy, else an action block
  Action action;
  std::vector<Filter> filters;
};

struct Policy {
  std::vector<std::vector<Entry>> policies;  // POLICY p0, p1, ...
  std::vector<Entry> main;
  bool has_default = false;
  Action default_action;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }
  uint64_t Random64() { return (static_cast<uint64_t>(rng_()) << 32) | rng_(); }

  uint64_t Number() {
    uint64_t n;
    switch (Below(10)) {
      case 0: n = 0; break;
      case 1: n = UINT64_MAX - static_cast<uint64_t>(Below(2)); break;
      case 2: n = 0xFFFFFFFF - static_cast<uint64_t>(Below(2)); break;
      case 8: n = 0xFFFFFFFF00000000ull | static_cast<uint64_t>(Below(2)); break;
      case 9: n = 0x100000000ull + static_cast<uint64_t>(Below(2)); break;
      case 3: n = Random64(); break;
      case 4: n = 0x100000000ull << Below(8); break;
      case 5: n = 1ull << Below(64); break;
      default: n = static_cast<uint64_t>(Below(20)); break;
    }
    constants_.insert(n);
    return n;
  }

  std::shared_ptr<Val> MakeVal(const Call &call, int depth) {
    auto v = std::make_shared<Val>();
    int pick = Below(depth > 2 ? 2 : 5);
    if (pick == 0 || call.args.empty()) {
      v->kind = Val::kNum;
      v->num = Number();
    } else if (pick == 1 || pick == 2) {
      v->kind = Val::kArg;
      v->arg = Below(static_cast<int>(call.args.size()));
    } else {
      v->kind = pick == 3 ? Val::kOr : Val::kAnd;
      v->l = MakeVal(call, depth + 1);
      v->r = MakeVal(call, depth + 1);
    }
    return v;
  }

  std::shared_ptr<Cond> MakeCond(const Call &call, int depth) {
    static const char *const kOps[] = {"==", "!=", ">", "<", ">=", "<="};
    auto c = std::make_shared<Cond>();
    int pick = Below(depth > 2 ? 1 : 4);
    if (pick == 0) {
      c->kind = Cond::kCmp;
      c->op = kOps[Below(6)];
      c->vl = MakeVal(call, 0);
      c->vr = Chance(60) ? MakeNumber() : MakeVal(call, 0);
    } else if (pick == 1) {
      c->kind = Cond::kNot;
      c->a = MakeCond(call, depth + 1);
    } else {
      c->kind = pick == 2 ? Cond::kAnd : Cond::kOr;
      c->a = MakeCond(call, depth + 1);
      c->b = MakeCond(call, depth + 1);
    }
    return c;
  }

  std::shared_ptr<Val> MakeNumber() {
    auto v = std::make_shared<Val>();
    v->kind = Val::kNum;
    v->num = Number();
    return v;
  }

  Action MakeAction() {
    char text[32];
    uint32_t n = static_cast<uint32_t>(Below(4));
    switch (Below(9)) {
      case 0: return {"ALLOW", SECCOMP_RET_ALLOW};
      case 1: return {"LOG", SECCOMP_RET_LOG};
      case 2: return {"KILL", SECCOMP_RET_KILL_THREAD};
      case 3: return {"DENY", SECCOMP_RET_KILL_THREAD};
      case 4: return {"KILL_PROCESS", SECCOMP_RET_KILL_PROCESS};
      case 5: return {"USER_NOTIF", SECCOMP_RET_USER_NOTIF};
      case 6: snprintf(text, sizeof(text), "TRAP(%u)", n); return {text, SECCOMP_RET_TRAP | n};
      case 7: snprintf(text, sizeof(text), "TRACE(%u)", n); return {text, SECCOMP_RET_TRACE | n};
      default:
        snprintf(text, sizeof(text), "ERRNO(%u)", n);
        return {text, SECCOMP_RET_ERRNO | n};
    }
  }

  std::vector<Entry> MakeEntries(int usable_policies) {
    std::vector<Entry> entries;
    int count = 1 + Below(4);
    for (int i = 0; i < count; i++) {
      Entry e;
      if (usable_policies > 0 && Chance(25)) {
        e.use = Below(usable_policies);
      } else {
        e.action = MakeAction();
        int filters = 1 + Below(4);
        for (int j = 0; j < filters; j++) {
          // Few calls, so that filters of one call meet.
          const Call &call = kCalls[Below(Chance(70) ? 4 : static_cast<int>(kCalls.size()))];
          e.filters.push_back({&call, Chance(60) ? MakeCond(call, 0) : nullptr});
        }
      }
      entries.push_back(e);
    }
    return entries;
  }

  Policy MakePolicy() {
    Policy p;
    int policies = Below(3);
    for (int i = 0; i < policies; i++) {
      p.policies.push_back(MakeEntries(i));
    }
    p.main = MakeEntries(policies);
    if (Chance(70)) {
      p.has_default = true;
      p.default_action = MakeAction();
    }
    return p;
  }

  seccomp_data MakeData(const Policy &p) {
    std::vector<int> nrs;
    for (const Call &call : kCalls) {
      nrs.push_back(call.nr);
    }
    seccomp_data d = {};
    switch (Below(10)) {
      case 0: d.nr = static_cast<int>(rng_()); break;
      case 1: d.nr = nrs[Below(static_cast<int>(nrs.size()))] + (Chance(50) ? 1 : -1); break;
      default: d.nr = nrs[Below(static_cast<int>(nrs.size()))]; break;
    }
    d.arch = Chance(90) ? kX86_64 : (Chance(50) ? 0x40000003 : rng_());
    std::vector<uint64_t> constants(constants_.begin(), constants_.end());
    for (auto &arg : d.args) {
      uint64_t v = constants.empty() ? 0 : constants[Below(static_cast<int>(constants.size()))];
      switch (Below(6)) {
        case 0: arg = Random64(); break;
        case 1: arg = v + 1; break;
        case 2: arg = v - 1; break;
        case 3: arg = v ^ (static_cast<uint64_t>(rng_()) << 32); break;  // other high word
        case 4: arg = v | (static_cast<uint64_t>(rng_() & 0xFFFF) << 16); break;  // above 16 bits
        default: arg = v; break;
      }
    }
    (void)p;
    return d;
  }

  void ResetConstants() { constants_.clear(); }

 private:
  std::mt19937 rng_;
  std::set<uint64_t> constants_;
};

// ---- rendering ----

std::string Text(const Val &v, const Call &call) {
  char buf[32];
  switch (v.kind) {
    case Val::kNum:
      snprintf(buf, sizeof(buf), v.num > 9 ? "0x%" PRIx64 : "%" PRIu64, v.num);
      return buf;
    case Val::kArg: return call.args[v.arg].name;
    case Val::kOr: return "(" + Text(*v.l, call) + " | " + Text(*v.r, call) + ")";
    default: return "(" + Text(*v.l, call) + " & " + Text(*v.r, call) + ")";
  }
}

std::string Text(const Cond &c, const Call &call) {
  switch (c.kind) {
    case Cond::kCmp: return Text(*c.vl, call) + " " + c.op + " " + Text(*c.vr, call);
    case Cond::kNot: return "!(" + Text(*c.a, call) + ")";
    case Cond::kAnd: return "(" + Text(*c.a, call) + " && " + Text(*c.b, call) + ")";
    default: return "(" + Text(*c.a, call) + " || " + Text(*c.b, call) + ")";
  }
}

std::string Text(const std::vector<Entry> &entries) {
  std::string text;
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry &e = entries[i];
    text += i ? ",\n  " : "  ";
    if (e.use >= 0) {
      text += "USE p" + std::to_string(e.use);
      continue;
    }
    text += e.action.text + " {";
    for (size_t j = 0; j < e.filters.size(); j++) {
      const Filter &f = e.filters[j];
      text += j ? ", " : " ";
      text += f.call->text;
      if (f.cond) {
        text += " { " + Text(*f.cond, *f.call) + " }";
      }
    }
    text += " }";
  }
  return text;
}

std::string Text(const Policy &p) {
  std::string text;
  for (size_t i = 0; i < p.policies.size(); i++) {
    text += "POLICY p" + std::to_string(i) + " {\n" + Text(p.policies[i]) + "\n}\n";
  }
  text += Text(p.main) + "\n";
  if (p.has_default) {
    text += "DEFAULT " + p.default_action.text + "\n";
  }
  return text;
}

// ---- reference evaluator ----

// Whether a bit expression counts as 64 bits wide. Constant parts are
// folded first, as the compiler does: x & 0 is 0, x | ~0 is ~0, and two
// numbers are one; a number is wide above 0xFFFFFFFF, an argument when it
// has 8 bytes.
struct Folded {
  bool constant;
  uint64_t value;
  bool wide;
};

Folded Fold(const Val &v, const Call &call) {
  switch (v.kind) {
    case Val::kNum: return {true, v.num, v.num > 0xFFFFFFFF};
    case Val::kArg: return {false, 0, call.args[v.arg].size == 8};
    default: break;
  }
  Folded l = Fold(*v.l, call);
  Folded r = Fold(*v.r, call);
  bool is_or = v.kind == Val::kOr;
  if (l.constant && r.constant) {
    uint64_t value = is_or ? l.value | r.value : l.value & r.value;
    return {true, value, value > 0xFFFFFFFF};
  }
  uint64_t absorbing = is_or ? UINT64_MAX : 0;
  uint64_t identity = is_or ? 0 : UINT64_MAX;
  for (const Folded *side : {&l, &r}) {
    if (side->constant && side->value == absorbing) {
      return *side;
    }
  }
  if (l.constant && l.value == identity) {
    return r;
  }
  if (r.constant && r.value == identity) {
    return l;
  }
  return {false, 0, l.wide || r.wide};
}

bool Wide(const Val &v, const Call &call) {
  return Fold(v, call).wide;
}

uint64_t Value(const Val &v, const Call &call, const seccomp_data &d) {
  switch (v.kind) {
    case Val::kNum: return v.num;
    case Val::kArg: {
      uint64_t arg = d.args[v.arg];
      return call.args[v.arg].size == 2 ? arg & 0xFFFF : arg;
    }
    case Val::kOr: return Value(*v.l, call, d) | Value(*v.r, call, d);
    default: return Value(*v.l, call, d) & Value(*v.r, call, d);
  }
}

bool Holds(const Cond &c, const Call &call, const seccomp_data &d) {
  switch (c.kind) {
    case Cond::kNot: return !Holds(*c.a, call, d);
    case Cond::kAnd: return Holds(*c.a, call, d) && Holds(*c.b, call, d);
    case Cond::kOr: return Holds(*c.a, call, d) || Holds(*c.b, call, d);
    default: break;
  }
  uint64_t mask = Wide(*c.vl, call) || Wide(*c.vr, call) ? UINT64_MAX : 0xFFFFFFFF;
  uint64_t l = Value(*c.vl, call, d) & mask;
  uint64_t r = Value(*c.vr, call, d) & mask;
  if (c.op == "==") return l == r;
  if (c.op == "!=") return l != r;
  if (c.op == ">") return l > r;
  if (c.op == "<") return l < r;
  if (c.op == ">=") return l >= r;
  return l <= r;
}

// The filters in the order they are tried: every policy at its first USE.
void Flatten(const Policy &p, const std::vector<Entry> &entries, std::vector<bool> *used,
             std::vector<std::pair<const Filter *, Action>> *out) {
  for (const Entry &e : entries) {
    if (e.use >= 0) {
      if (!(*used)[e.use]) {
        (*used)[e.use] = true;
        Flatten(p, p.policies[e.use], used, out);
      }
      continue;
    }
    for (const Filter &f : e.filters) {
      out->push_back({&f, e.action});
    }
  }
}

uint32_t Reference(const Policy &p, const seccomp_data &d) {
  if (d.arch != kX86_64) {
    return SECCOMP_RET_KILL_THREAD;
  }
  std::vector<bool> used(p.policies.size(), false);
  std::vector<std::pair<const Filter *, Action>> filters;
  Flatten(p, p.main, &used, &filters);
  for (const auto &[filter, action] : filters) {
    if (filter->call->nr == d.nr && (!filter->cond || Holds(*filter->cond, *filter->call, d))) {
      return action.ret;
    }
  }
  return p.has_default ? p.default_action.ret : SECCOMP_RET_KILL_THREAD;
}

std::string DataText(const seccomp_data &d) {
  char buf[256];
  snprintf(buf, sizeof(buf), "nr %d arch 0x%X args", d.nr, d.arch);
  std::string text = buf;
  for (auto arg : d.args) {
    snprintf(buf, sizeof(buf), " 0x%" PRIx64, static_cast<uint64_t>(arg));
    text += buf;
  }
  return text;
}

TEST(CodegenDifferential, RandomPoliciesMatchTheReference) {
  Generator gen(20261221);
  int compared = 0;
  for (int round = 0; round < 600; round++) {
    gen.ResetConstants();
    Policy policy = gen.MakePolicy();
    std::string text = Text(policy);
    Program prog = Compile(text.c_str());
    ASSERT_FALSE(prog.empty()) << text;
    ASSERT_EQ(Verify(prog), "") << text << Disassemble(prog);
    for (int i = 0; i < 300; i++) {
      seccomp_data d = gen.MakeData(policy);
      RunResult run = RunFilter(prog, d);
      ASSERT_EQ(run.fault, "") << text;
      ASSERT_EQ(run.ret, Reference(policy, d))
          << text << DataText(d) << "\n" << Disassemble(prog);
      compared++;
    }
  }
  EXPECT_EQ(compared, 600 * 300);
}

}  // namespace
}  // namespace moxel_test
