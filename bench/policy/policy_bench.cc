// Compile time, program length and instructions run per call for three
// policies, compiled by moxel and by libseccomp (binary-tree optimisation
// on) from the same rules. Both programs run in the tests' interpreter.
//
//   policy_bench [iterations]
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "moxel/moxel.h"
#include "moxel/syscall.h"
#include "moxel/tests/bpf.h"

namespace {

using moxel_test::Program;

// One comparison of argument 0; the rules of a call are alternatives.
struct Test {
  int op;  // SCMP_CMP_EQ or SCMP_CMP_LE
  uint64_t value;
};

// `call` points into moxel's own table, whose name and argument data feed both compilers.
// `errno_not_kill` is read only when `deny` is set.
struct Rule {
  const syscall_descriptor *call;
  std::vector<Test> any;  // empty: unconditional
  bool deny;              // in the deny list: KILL or ERRNO(1)
  bool errno_not_kill;
};

struct Policy {
  const char *name;
  std::vector<Rule> rules;
  bool default_allow;
};

const syscall_list *amd64() { return syscalls_lookup(MOXEL_ARCH_X86_64); }

// Exits when either moxel or libseccomp lacks the name, so a listed call can be given to both
// compilers. libseccomp reports an unknown name as a negative number.
const syscall_descriptor *call(const char *name) {
  const syscall_descriptor *row = syscall_lookup(amd64(), name);
  if (!row || seccomp_syscall_resolve_name(name) < 0) {
    fprintf(stderr, "unknown call %s\n", name);
    exit(1);
  }
  return row;
}

Policy smallAllowList() {
  const char *names[] = {"read", "write", "close", "fcntl", "lseek", "mmap", "mprotect",
      "munmap", "brk", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "ioctl", "pread64",
      "writev", "access", "pipe", "select", "sched_yield", "madvise", "dup", "dup2", "nanosleep",
      "getpid", "clone", "execve", "exit", "wait4", "futex", "exit_group"};
  // `default_allow` is false, so a call outside the list is killed. None of these rules looks at
  // an argument.
  Policy p = {"30-call allow list", {}, false};
  for (const char *name : names) {
    p.rules.push_back({call(name), {}, false, false});
  }
  return p;
}

// 300 calls; every third with a first argument of 4 or 8 bytes gets two
// alternatives of equality, every third after it an upper bound.
Policy largeAllowList() {
  Policy p = {"300-call allow list, conditions", {}, false};
  // The listed calls that main runs through the filters. They must be in the list wherever they
  // stand in the table, so places are held for them until they turn up.
  std::set<std::string> must = {"read", "write", "futex"};
  const size_t rows = *amd64()->size;
  for (size_t i = 0; i < rows && p.rules.size() < 300; i++) {
    const syscall_descriptor *row = &amd64()->syscalls[i];
    // getcpu stays the unlisted call; names the policy language cannot
    // spell are left out.
    if (strcmp(row->name, "getcpu") == 0 || seccomp_syscall_resolve_name(row->name) < 0 ||
        row->name[0] == '_' || (row->args[0].name && row->args[0].name[0] == '_')) {
      continue;
    }
    // Rules plus outstanding names may not pass 300. With 299 rules and only futex outstanding,
    // 299 + 1 reaches the limit and every other row is skipped until futex arrives. Adding a held
    // name removes it from the set, so the sum stays the same.
    if (p.rules.size() + must.size() >= 300 && !must.count(row->name)) {
      continue;
    }
    must.erase(row->name);
    Rule rule = {row, {}, false, false};
    uint32_t size = row->args[0].size;
    // Index the new rule will have, which picks its kind: rule 9 tests for 2 (9 % 7) or 1009, rule
    // 10 for at most 4096, and rule 11 is unconditional. The two equality values never coincide,
    // as one is below 7 and the other at least 1000.
    size_t n = p.rules.size();
    if (size == 4 || size == 8) {
      if (n % 3 == 0) {
        rule.any = {{SCMP_CMP_EQ, n % 7}, {SCMP_CMP_EQ, 1000 + n}};
      } else if (n % 3 == 1) {
        rule.any = {{SCMP_CMP_LE, 4096}};
      }
    }
    p.rules.push_back(rule);
  }
  return p;
}

// Unlike the allow lists, calls not named here pass. The two groups differ only in the action
// their rules carry.
Policy denyList() {
  const char *kill[] = {"ptrace", "mount", "pivot_root", "swapon", "swapoff",
      "reboot", "kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module",
      "iopl", "ioperm", "acct", "settimeofday", "clock_settime", "quotactl", "bpf",
      "perf_event_open"};
  const char *errno1[] = {"keyctl", "add_key", "request_key", "userfaultfd", "unshare", "setns",
      "personality", "lookup_dcookie", "name_to_handle_at", "open_by_handle_at"};
  Policy p = {"deny list", {}, true};
  for (const char *name : kill) {
    p.rules.push_back({call(name), {}, true, false});
  }
  for (const char *name : errno1) {
    p.rules.push_back({call(name), {}, true, true});
  }
  return p;
}

// Must choose the same action as libseccompCompile does for the rule, or the comparison in main
// fails.
const char *actionText(const Rule &rule) {
  if (!rule.deny) {
    return "ALLOW";
  }
  return rule.errno_not_kill ? "ERRNO(1)" : "KILL";
}

// Writes one line per rule, then the default. For a first argument named a, a rule with two
// equalities becomes "ALLOW { name { a == 3 || a == 1003 } }"; an unconditional rule has no inner
// braces.
std::string moxelText(const Policy &p) {
  std::string text;
  for (const Rule &rule : p.rules) {
    text += std::string(actionText(rule)) + " { " + rule.call->name;
    if (!rule.any.empty()) {
      text += " { ";
      for (size_t i = 0; i < rule.any.size(); i++) {
        text += (i ? " || " : "") + std::string(rule.call->args[0].name) +
                (rule.any[i].op == SCMP_CMP_EQ ? " == " : " <= ") +
                std::to_string(rule.any[i].value);
      }
      text += " }";
    }
    text += " }\n";
  }
  text += p.default_allow ? "DEFAULT ALLOW\n" : "DEFAULT KILL\n";
  return text;
}

Program moxelCompile(const std::string &text) {
  moxel_ctxt *ctxt = moxel_ctxt_create();
  moxel_set_input_string(ctxt, text.c_str());
  sock_fprog prog = {};
  if (moxel_compile(ctxt, &prog) != 0) {
    fprintf(stderr, "moxel: %s\n", moxel_error_msg(ctxt));
    exit(1);
  }
  moxel_ctxt_destroy(&ctxt);
  // The filter array outlives the context destroyed above and is ours to free, so it is copied out
  // first.
  Program out(prog.filter, prog.filter + prog.len);
  free(prog.filter);
  return out;
}

Program libseccompCompile(const Policy &p) {
  scmp_filter_ctx ctx = seccomp_init(p.default_allow ? SCMP_ACT_ALLOW : SCMP_ACT_KILL);
  seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  for (const Rule &rule : p.rules) {
    uint32_t action = !rule.deny ? SCMP_ACT_ALLOW
                      : rule.errno_not_kill ? SCMP_ACT_ERRNO(1)
                                            : SCMP_ACT_KILL;
    int nr = seccomp_syscall_resolve_name(rule.call->name);
    if (rule.any.empty()) {
      seccomp_rule_add(ctx, action, nr, 0);
    }
    // The comparison macro follows the argument size in moxel's table, 8 bytes or less, so both
    // programs test the same width.
    bool wide = rule.call->args[0].size == 8;
    // Comparisons inside one libseccomp rule must all hold, while separate rules for a call are
    // alternatives. Each test therefore becomes a rule of its own.
    for (const Test &test : rule.any) {
      scmp_arg_cmp cmp = wide ? SCMP_A0_64((scmp_compare)test.op, test.value)
                              : SCMP_A0_32((scmp_compare)test.op, test.value);
      if (seccomp_rule_add(ctx, action, nr, 1, cmp) != 0) {
        fprintf(stderr, "libseccomp refused a rule for %s\n", rule.call->name);
        exit(1);
      }
    }
  }
  // The export call writes only to a descriptor, so a file in memory takes the program.
  int fd = memfd_create("bpf", 0);
  if (seccomp_export_bpf(ctx, fd) != 0) {
    fprintf(stderr, "libseccomp export failed\n");
    exit(1);
  }
  seccomp_release(ctx);
  // Seeking to the end gives the length in bytes; at 8 bytes per instruction, 80 bytes make 10
  // instructions. The read below names offset 0 because the position is now at the end.
  off_t size = lseek(fd, 0, SEEK_END);
  Program out(size / sizeof(sock_filter));
  pread(fd, out.data(), size, 0);
  close(fd);
  return out;
}

// Mean wall time of one call, on a clock that is not moved when the system time is set. For
// libseccomp it includes building the rules and the export through the memory file; for moxel it
// starts from finished policy text.
double microsPerCompile(int iterations, const std::function<void()> &compile) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; i++) {
    compile();
  }
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / iterations;
}

struct Call {
  const char *label;
  seccomp_data data;
};

}  // namespace

int main(int argc, char **argv) {
  int iterations = argc > 1 ? atoi(argv[1]) : 200;
  // The first argument of Data is the x86-64 call number, the list holds the call's arguments.
  // getcpu is in none of the policies, so it shows the default action.
  std::vector<Call> calls = {
      {"read(0)", moxel_test::Data(0, {0})},
      {"write(1)", moxel_test::Data(1, {1})},
      {"futex", moxel_test::Data(202, {0x7f0000001000, 0x81})},
      {"getcpu (unlisted)", moxel_test::Data(309)},
  };
  printf("| policy | compiler | compile time (us) | length |");
  for (const Call &c : calls) {
    printf(" %s |", c.label);
  }
  printf("\n|---|---|---|---|");
  for (size_t i = 0; i < calls.size(); i++) {
    printf("---|");
  }
  printf("\n");
  // The temporary list lives until the loop ends, so the reference and the lambdas that capture it
  // stay valid.
  for (const Policy &p : {smallAllowList(), largeAllowList(), denyList()}) {
    std::string text = moxelText(p);
    Program ours = moxelCompile(text);
    Program theirs = libseccompCompile(p);
    double ours_us = microsPerCompile(iterations, [&] { moxelCompile(text); });
    double theirs_us = microsPerCompile(iterations, [&] { libseccompCompile(p); });
    struct {
      const char *name;
      const Program &prog;
      double us;
    } rows[] = {{"moxel", ours, ours_us}, {"libseccomp", theirs, theirs_us}};
    for (const auto &row : rows) {
      printf("| %s | %s | %.1f | %zu |", p.name, row.name, row.us, row.prog.size());
      for (const Call &c : calls) {
        moxel_test::RunResult run = moxel_test::RunFilter(row.prog, c.data);
        printf(" %d (0x%X) |", run.steps, run.ret);
      }
      printf("\n");
    }
    // Both programs must agree on every call.
    for (const Call &c : calls) {
      // Only the returned actions are compared; step counts may differ. The policy's rows are
      // already printed when a mismatch ends the run with status 1.
      if (moxel_test::RunFilter(ours, c.data).ret != moxel_test::RunFilter(theirs, c.data).ret) {
        fprintf(stderr, "%s: the programs disagree on %s\n", p.name, c.label);
        return 1;
      }
    }
  }
  return 0;
}
