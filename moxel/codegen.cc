/*
 * BPF code generation.
 *
 * Per target architecture the main policy is flattened into range rules
 * (range_rules.h); the ranges become a balanced tree of unsigned JGE tests
 * over the system-call number, whose leaves are returns or chains of
 * argument tests. Code is emitted backwards, last instruction first, so that
 * every jump goes forward to an instruction that already exists; the array is
 * reversed at the end.
 *
 * While generating, a jump target is a location: an index (in generation
 * order) of an emitted instruction, or minus an action code for a return that
 * is emitted only when some jump needs it. Jump offsets have 8 bits, so
 * resolve_location() turns a location into one that the next instruction can
 * reach: a return is emitted again when the last one is too far back, and an
 * instruction out of reach gets a JA in front of the jump.
 */
#include "moxel/codegen.h"

#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "moxel/context.h"
#include "moxel/range_rules.h"

namespace {

constexpr size_t kInitialInsns = 1024;
constexpr int64_t kNone = -1;
/* Farthest a jump reaches: offsets are unsigned 8-bit. */
constexpr int64_t kMaxOffset = 255;
constexpr size_t kMaxValuedReturns = 255;
constexpr int kScratchCells = 16;
constexpr size_t kMaxProgramLength = 65535;
constexpr int kMaxTreeLevels = 33;

constexpr uint16_t kLdAbs = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t kLdImm = BPF_LD | BPF_IMM;
constexpr uint16_t kLdxMem = BPF_LDX | BPF_MEM;
constexpr uint16_t kSt = BPF_ST;
constexpr uint16_t kTax = BPF_MISC | BPF_TAX;
constexpr uint16_t kJa = BPF_JMP | BPF_JA;
constexpr uint16_t kRet = BPF_RET | BPF_K;

/* Offsets in the kernel's seccomp data. */
constexpr uint32_t kNrOffset = 0;
constexpr uint32_t kArchOffset = 4;
constexpr uint32_t kArgsOffset = 16;

typedef int64_t location;

struct valued_return {
  int32_t action;
  int64_t index;
};

struct codegen_ctx {
  sock_filter *insns;
  size_t count;
  size_t cap;
  bool out_of_memory;
  /* Last return of each plain action, by code (1-5). */
  int64_t plain_returns[MOXEL_ACTION_USER_NOTIF + 1];
  valued_return valued_returns[kMaxValuedReturns];
  size_t valued_count;
  int max_cell;
};

/* Appends one instruction; its index. Without memory the program is marked
 * failed and the instruction dropped, so indices stay consistent. */
int64_t emit(codegen_ctx *ctx, uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
  if (ctx->count == ctx->cap && !ctx->out_of_memory) {
    size_t cap = ctx->cap ? ctx->cap * 2 : kInitialInsns;
    auto *grown = static_cast<sock_filter *>(realloc(ctx->insns, cap * sizeof(sock_filter)));
    if (grown) {
      ctx->insns = grown;
      ctx->cap = cap;
    } else {
      ctx->out_of_memory = true;
    }
  }
  if (!ctx->out_of_memory) {
    ctx->insns[ctx->count] = {code, jt, jf, k};
  }
  return static_cast<int64_t>(ctx->count++);
}

int64_t emit_stmt(codegen_ctx *ctx, uint16_t code, uint32_t k) {
  return emit(ctx, code, 0, 0, k);
}

/* The seccomp return value of an action code. */
uint32_t return_value(int32_t action) {
  switch (action) {
    case MOXEL_ACTION_KILL: return SECCOMP_RET_KILL_THREAD;
    case MOXEL_ACTION_ALLOW: return SECCOMP_RET_ALLOW;
    case MOXEL_ACTION_LOG: return SECCOMP_RET_LOG;
    case MOXEL_ACTION_KILL_PROCESS: return SECCOMP_RET_KILL_PROCESS;
    case MOXEL_ACTION_USER_NOTIF: return SECCOMP_RET_USER_NOTIF;
    default: break;
  }
  uint32_t value = static_cast<uint32_t>(action) & MOXEL_ACTION_VALUE_MAX;
  switch (action & ~static_cast<int32_t>(MOXEL_ACTION_VALUE_MAX)) {
    case MOXEL_ACTION_TRAP: return SECCOMP_RET_TRAP | value;
    case MOXEL_ACTION_ERRNO: return SECCOMP_RET_ERRNO | value;
    case MOXEL_ACTION_TRACE: return SECCOMP_RET_TRACE | value;
    default: return SECCOMP_RET_KILL_THREAD;
  }
}

/* Whether the instruction at `index' is within reach of the next one. */
bool reachable(const codegen_ctx *ctx, int64_t index) {
  return static_cast<int64_t>(ctx->count) - 1 - index <= kMaxOffset;
}

location resolve_valued_return(codegen_ctx *ctx, int32_t action) {
  for (size_t i = 0; i < ctx->valued_count; i++) {
    valued_return &cached = ctx->valued_returns[i];
    if (cached.action == action) {
      if (!reachable(ctx, cached.index)) {
        cached.index = emit_stmt(ctx, kRet, return_value(action));
      }
      return cached.index;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < ctx->valued_count; i++) {
    if (reachable(ctx, ctx->valued_returns[i].index)) {
      ctx->valued_returns[kept++] = ctx->valued_returns[i];
    }
  }
  ctx->valued_count = kept;
  int64_t index = emit_stmt(ctx, kRet, return_value(action));
  /* With the cache full the return stays uncached: a later jump to the same
   * action gets a return of its own. */
  if (ctx->valued_count < kMaxValuedReturns) {
    ctx->valued_returns[ctx->valued_count++] = {action, index};
  }
  return index;
}

/* A location that a jump emitted next can reach. */
location resolve_location(codegen_ctx *ctx, location loc) {
  if (loc >= 0) {
    int64_t offset = static_cast<int64_t>(ctx->count) - 1 - loc;
    if (offset > kMaxOffset) {
      return emit_stmt(ctx, kJa, static_cast<uint32_t>(offset));
    }
    return loc;
  }
  int32_t action = static_cast<int32_t>(-loc);
  if (action > MOXEL_ACTION_USER_NOTIF) {
    return resolve_valued_return(ctx, action);
  }
  int64_t &cached = ctx->plain_returns[action];
  if (cached == kNone || !reachable(ctx, cached)) {
    cached = emit_stmt(ctx, kRet, return_value(action));
  }
  return cached;
}

/* Emits a conditional jump to `t' (condition true) or `f'. */
int64_t emit_jump(codegen_ctx *ctx, uint16_t code, uint32_t k, location t, location f) {
  location rt = resolve_location(ctx, t);
  location rf = resolve_location(ctx, f);
  rt = resolve_location(ctx, rt);
  int64_t next = static_cast<int64_t>(ctx->count);
  return emit(ctx, code, static_cast<uint8_t>(next - 1 - rt), static_cast<uint8_t>(next - 1 - rf),
              k);
}

/* Makes the instruction emitted next fall through to `loc'. */
void fall_through_to(codegen_ctx *ctx, location loc) {
  loc = resolve_location(ctx, loc);
  if (loc != static_cast<int64_t>(ctx->count) - 1) {
    emit_stmt(ctx, kJa, static_cast<uint32_t>(static_cast<int64_t>(ctx->count) - 1 - loc));
  }
}

const moxel_word_cache &word_of(const moxel_expr *expr, int word) {
  return expr->word_cache[word];
}

bool is_argument(const moxel_expr *expr) {
  return expr->kind == EXPR_VAR;
}

}  // namespace

bool is_64bit(const struct moxel_expr *expr) {
  switch (expr->kind) {
    case EXPR_NUMBER: return (expr->number >> 32) != 0;
    case EXPR_VAR: return expr->var.size == 8;
    case EXPR_NOT: return is_64bit(expr->operand);
    default: break;
  }
  if (expr_is_binary(expr->kind)) {
    return is_64bit(expr->binary.left) || is_64bit(expr->binary.right);
  }
  return false;
}

void cache_constants_by_word(struct moxel_expr *expr, int word) {
  moxel_word_cache &cache = expr->word_cache[word];
  cache = {};
  switch (expr->kind) {
    case EXPR_NUMBER:
      cache.known = true;
      cache.value = static_cast<uint32_t>(word == EXPR_WORD_HIGH ? expr->number >> 32 : expr->number);
      return;
    case EXPR_VAR:
      /* A 2-byte argument is read by the kernel from its low 16 bits only:
       * every higher bit of it is 0. */
      if (expr->var.size == 2 && word == EXPR_WORD_HIGH) {
        cache.known = true;
      }
      return;
    case EXPR_NOT:
      cache_constants_by_word(expr->operand, word);
      return;
    default: break;
  }
  if (!expr_is_binary(expr->kind)) {
    return;
  }
  moxel_expr *left = expr->binary.left;
  moxel_expr *right = expr->binary.right;
  cache_constants_by_word(left, word);
  cache_constants_by_word(right, word);
  if (expr->kind != EXPR_BIT_OR && expr->kind != EXPR_BIT_AND) {
    return;
  }
  bool is_or = expr->kind == EXPR_BIT_OR;
  uint32_t absorbing = is_or ? UINT32_MAX : 0;
  const moxel_word_cache &l = left->word_cache[word];
  const moxel_word_cache &r = right->word_cache[word];
  if (l.known && r.known) {
    cache.known = true;
    cache.value = is_or ? (l.value | r.value) : (l.value & r.value);
  } else if ((l.known && l.value == absorbing) || (r.known && r.value == absorbing)) {
    cache.known = true;
    cache.value = absorbing;
  }
}

namespace {

/* Emits code that leaves `word' of `expr' in X, through scratch cell `cell'
 * unless it is an argument, and then falls through to the instruction
 * emitted before; scratch cells from `cell' up are free. */
void generate_load_x(codegen_ctx *ctx, const moxel_expr *expr, int word, int cell);

/* Emits code that leaves `word' of `expr' in A and then falls through to the
 * instruction emitted before; scratch cells from `cell' up are free. The
 * index of the code's first instruction. */
int64_t generate_load(codegen_ctx *ctx, const moxel_expr *expr, int word, int cell) {
  const moxel_word_cache &cache = word_of(expr, word);
  if (cache.known) {
    return emit_stmt(ctx, kLdImm, cache.value);
  }
  if (expr->kind == EXPR_VAR) {
    uint32_t offset = kArgsOffset + 8 * expr->var.index + (word == EXPR_WORD_HIGH ? 4 : 0);
    if (expr->var.size == 2) {
      emit_stmt(ctx, BPF_ALU | BPF_AND | BPF_K, 0xFFFF);
    }
    return emit_stmt(ctx, kLdAbs, offset);
  }
  /* Only BIT_OR and BIT_AND remain below a comparison. */
  bool is_or = expr->kind == EXPR_BIT_OR;
  uint16_t op = is_or ? BPF_OR : BPF_AND;
  uint32_t identity = is_or ? 0 : UINT32_MAX;
  const moxel_expr *left = expr->binary.left;
  const moxel_expr *right = expr->binary.right;
  bool left_is_candidate = word_of(left, word).known;
  const moxel_expr *candidate = left_is_candidate ? left : right;
  const moxel_expr *other = left_is_candidate ? right : left;
  if (word_of(candidate, word).known) {
    uint32_t value = word_of(candidate, word).value;
    if (value != identity) {
      emit_stmt(ctx, BPF_ALU | op | BPF_K, value);
    }
    return generate_load(ctx, other, word, cell);
  }
  emit_stmt(ctx, BPF_ALU | op | BPF_X, 0);
  generate_load_x(ctx, left, word, cell);
  return generate_load(ctx, right, word, cell);
}

void generate_load_x(codegen_ctx *ctx, const moxel_expr *expr, int word, int cell) {
  if (is_argument(expr)) {
    generate_load(ctx, expr, word, cell);
    emit_stmt(ctx, kTax, 0);
    return;
  }
  emit_stmt(ctx, kLdxMem, static_cast<uint32_t>(cell));
  generate_load(ctx, expr, word, cell + 1);
  emit_stmt(ctx, kSt, static_cast<uint32_t>(cell));
  if (cell > ctx->max_cell) {
    ctx->max_cell = cell;
  }
}

enum load_mode {
  LOAD_NONE = 0,
  LOAD_IF_EMITTED = 1,
  LOAD_ALWAYS = 2,
};

bool decide(uint16_t jump, uint32_t l, uint32_t r) {
  switch (jump) {
    case BPF_JEQ: return l == r;
    case BPF_JGT: return l > r;
    case BPF_JGE: return l >= r;
    default: return (l & r) != 0; /* BPF_JSET */
  }
}

/* One unsigned 32-bit test of `word' of the two sides; `jump' is BPF_JEQ,
 * BPF_JGT or BPF_JGE. The location of the test (with its loads as `mode'
 * says), or the target when the outcome is known. */
location generate_cmp32(codegen_ctx *ctx, uint16_t jump, const moxel_expr *l,
                        const moxel_expr *r, location t, location f, int word, load_mode mode) {
  if (word_of(l, word).known && word_of(r, word).known) {
    return decide(jump, word_of(l, word).value, word_of(r, word).value) ? t : f;
  }
  if (word_of(l, word).known) {
    /* k > x is !(x >= k), and k >= x is !(x > k). */
    std::swap(l, r);
    if (jump != BPF_JEQ) {
      jump = jump == BPF_JGT ? BPF_JGE : BPF_JGT;
      std::swap(t, f);
    }
  }
  if ((jump == BPF_JEQ || jump == BPF_JGT) && word_of(r, word).known &&
      word_of(r, word).value == 0 && l->kind == EXPR_BIT_AND) {
    /* (x & m) == 0 is !(x & m), and (x & m) > 0 is (x & m). */
    if (jump == BPF_JEQ) {
      std::swap(t, f);
    }
    jump = BPF_JSET;
    r = l->binary.right;
    l = l->binary.left;
    if (word_of(l, word).known) {
      std::swap(l, r);
    }
  }
  bool emitted = false;
  location result;
  bool constant = word_of(r, word).known;
  if (constant) {
    uint32_t k = word_of(r, word).value;
    if (jump == BPF_JGT && k == UINT32_MAX) {
      result = f;
    } else if (jump == BPF_JGE && k == 0) {
      result = t;
    } else if (jump == BPF_JSET && k == 0) {
      result = f;
    } else if (t == f) {
      result = t;
    } else {
      result = emit_jump(ctx, BPF_JMP | jump | BPF_K, k, t, f);
      emitted = true;
    }
  } else if (t == f) {
    result = t;
  } else {
    result = emit_jump(ctx, BPF_JMP | jump | BPF_X, 0, t, f);
    emitted = true;
  }
  if (mode == LOAD_NONE || (mode == LOAD_IF_EMITTED && !emitted)) {
    return result;
  }
  fall_through_to(ctx, result);
  if (constant) {
    return generate_load(ctx, l, word, 0);
  }
  generate_load_x(ctx, l, word, 0);
  return generate_load(ctx, r, word, 0);
}

/* A full comparison: low word only, or both words, high first. */
location generate_comparison(codegen_ctx *ctx, const moxel_expr *expr, uint16_t jump,
                             location t, location f) {
  const moxel_expr *l = expr->binary.left;
  const moxel_expr *r = expr->binary.right;
  location low = generate_cmp32(ctx, jump, l, r, t, f, EXPR_WORD_LOW, LOAD_IF_EMITTED);
  if (!is_64bit(expr)) {
    return low;
  }
  if (jump == BPF_JEQ) {
    return generate_cmp32(ctx, BPF_JEQ, l, r, low, f, EXPR_WORD_HIGH, LOAD_IF_EMITTED);
  }
  /* High word greater: true; equal: the low words decide; else false. The
   * JGE reuses the high word that the JGT loaded. */
  int64_t before = static_cast<int64_t>(ctx->count);
  location equal = generate_cmp32(ctx, BPF_JGE, l, r, low, f, EXPR_WORD_HIGH, LOAD_NONE);
  load_mode mode = equal >= before ? LOAD_ALWAYS : LOAD_IF_EMITTED;
  return generate_cmp32(ctx, BPF_JGT, l, r, t, equal, EXPR_WORD_HIGH, mode);
}

}  // namespace

namespace {

location generate_expr(codegen_ctx *ctx, const moxel_expr *expr, location t, location f) {
  switch (expr->kind) {
    case EXPR_TRUE: return t;
    case EXPR_FALSE: return f;
    case EXPR_OR: {
      location rest = generate_expr(ctx, expr->binary.right, t, f);
      return generate_expr(ctx, expr->binary.left, t, rest);
    }
    case EXPR_AND: {
      location rest = generate_expr(ctx, expr->binary.right, t, f);
      return generate_expr(ctx, expr->binary.left, rest, f);
    }
    case EXPR_NOT: return generate_expr(ctx, expr->operand, f, t);
    case EXPR_EQ: return generate_comparison(ctx, expr, BPF_JEQ, t, f);
    case EXPR_NEQ: return generate_comparison(ctx, expr, BPF_JEQ, f, t);
    case EXPR_GT: return generate_comparison(ctx, expr, BPF_JGT, t, f);
    case EXPR_LE: return generate_comparison(ctx, expr, BPF_JGT, f, t);
    case EXPR_GE: return generate_comparison(ctx, expr, BPF_JGE, t, f);
    case EXPR_LT: return generate_comparison(ctx, expr, BPF_JGE, f, t);
    default: return f; /* a bare value is no condition */
  }
}

/* The chain of a conditional rule, built from its final entry back to its
 * first test. */
location rule_location(codegen_ctx *ctx, const range_rule *rule) {
  if (rule->action != RANGE_RULE_CONDITIONAL) {
    return -rule->action;
  }
  size_t last = rule->conds_count - 1;
  location loc = -rule->conds[last].action;
  for (size_t i = last; i-- > 0;) {
    moxel_expr *expr = rule->conds[i].expr;
    cache_constants_by_word(expr, EXPR_WORD_HIGH);
    cache_constants_by_word(expr, EXPR_WORD_LOW);
    loc = generate_expr(ctx, expr, -rule->conds[i].action, loc);
  }
  return loc;
}

struct tree_node {
  int level;
  location loc;
  uint32_t first;
};

/* Joins the top two nodes: one node when they lead to the same place, else
 * a JGE on the first number of the upper range. */
void combine(codegen_ctx *ctx, tree_node *stack, int *depth) {
  tree_node &earlier = stack[*depth - 2];
  tree_node &later = stack[*depth - 1];
  if (earlier.loc == later.loc) {
    earlier.first = later.first;
    earlier.level++;
  } else {
    int64_t jge = emit_jump(ctx, BPF_JMP | BPF_JGE | BPF_K, earlier.first, earlier.loc, later.loc);
    earlier = {earlier.level + 1, jge, later.first};
  }
  (*depth)--;
}

/* The root of the comparison tree over the normalized rules. */
location generate_tree(codegen_ctx *ctx, const range_rules *rules) {
  tree_node stack[kMaxTreeLevels + 1];
  int depth = 0;
  for (size_t i = rules->count; i-- > 0;) {
    const range_rule *rule = &rules->rules[i];
    location loc = rule_location(ctx, rule);
    if (depth > 0 && stack[depth - 1].loc == loc) {
      stack[depth - 1].first = rule->first;
      continue;
    }
    while (depth >= 2 && stack[depth - 1].level == stack[depth - 2].level) {
      combine(ctx, stack, &depth);
    }
    stack[depth++] = {0, loc, rule->first};
  }
  while (depth >= 2) {
    combine(ctx, stack, &depth);
  }
  return stack[0].loc;
}

/* Target architectures with one audit value. */
struct arch_group {
  uint32_t audit_arch;
  uint32_t archs;
};

/* The comparison tree of one group, entered with the system-call number in
 * A; minus the default action when every number gets it. */
int generate_group(codegen_ctx *ctx, moxel_ctxt *ctxt, const arch_group *group,
                   location *entry) {
  range_rules *rules = range_rules_create();
  if (!rules) {
    return -1;
  }
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if (!(group->archs & bit)) {
      continue;
    }
    mark_all_policies_unused(ctxt);
    if (add_policy_rules(rules, ctxt->main_policy, syscalls_lookup(bit)) != 0) {
      range_rules_destroy(&rules);
      return -1;
    }
  }
  if (normalize_rules(rules, ctxt->default_action) != 0) {
    range_rules_destroy(&rules);
    return -1;
  }
  int64_t start = static_cast<int64_t>(ctx->count);
  location root = generate_tree(ctx, rules);
  range_rules_destroy(&rules);
  if (root >= start) {
    fall_through_to(ctx, root);
    *entry = emit_stmt(ctx, kLdAbs, kNrOffset);
  } else {
    *entry = -ctxt->default_action;
  }
  return 0;
}

/* The target architectures grouped by audit value, lowest bit first. */
int group_architectures(uint32_t archs, arch_group *groups) {
  int count = 0;
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    const syscall_list *list = (archs & bit) ? syscalls_lookup(bit) : nullptr;
    if (!list) {
      continue;
    }
    int i = 0;
    while (i < count && groups[i].audit_arch != list->audit_arch) {
      i++;
    }
    if (i == count) {
      groups[count++] = {list->audit_arch, 0};
    }
    groups[i].archs |= bit;
  }
  return count;
}

int generate(codegen_ctx *ctx, moxel_ctxt *ctxt) {
  arch_group groups[32];
  uint32_t archs = target_archs_or_default(ctxt);
  int group_count = group_architectures(archs, groups);
  location chain = -MOXEL_ACTION_KILL;
  for (int i = 0; i < group_count; i++) {
    location entry;
    if (generate_group(ctx, ctxt, &groups[i], &entry) != 0) {
      return -1;
    }
    if (entry != -MOXEL_ACTION_KILL && entry != chain) {
      chain = emit_jump(ctx, BPF_JMP | BPF_JEQ | BPF_K, groups[i].audit_arch, entry, chain);
    }
  }
  if (chain >= 0) {
    fall_through_to(ctx, chain);
    emit_stmt(ctx, kLdAbs, kArchOffset);
  } else {
    resolve_location(ctx, chain);
  }
  return 0;
}

}  // namespace

int compile_policy(struct moxel_ctxt *ctxt, struct sock_fprog *out) {
  if (!ctxt->main_policy) {
    moxel_policy *main_policy = policy_create(MOXEL_MAIN_POLICY_NAME, nullptr);
    if (!main_policy) {
      append_error(ctxt, "Out of memory\n");
      return -1;
    }
    register_policy(ctxt, main_policy);
    ctxt->main_policy = main_policy;
  }
  if (ctxt->default_action == 0) {
    ctxt->default_action = MOXEL_ACTION_KILL;
  }
  codegen_ctx ctx = {};
  for (int64_t &cached : ctx.plain_returns) {
    cached = kNone;
  }
  ctx.max_cell = -1;
  int result = generate(&ctx, ctxt);
  if (result != 0 || ctx.out_of_memory) {
    append_error(ctxt, "Out of memory\n");
    result = -1;
  } else if (ctx.max_cell >= kScratchCells) {
    append_error(ctxt, "Required stack size exceeds available BPF memory\n");
    result = -1;
  } else if (ctx.count > kMaxProgramLength) {
    append_error(ctxt, "Filter length exceeds maximum seccomp filter length: %zu > %d\n",
                 ctx.count, static_cast<int>(kMaxProgramLength));
    result = -1;
  }
  if (result != 0) {
    free(ctx.insns);
    return -1;
  }
  std::reverse(ctx.insns, ctx.insns + ctx.count);
  out->len = static_cast<unsigned short>(ctx.count);
  out->filter = ctx.insns;
  return 0;
}
