/*
 * Grammar of the policy language and its semantic actions.
 *
 * The actions build the policy objects directly in the context. Checks that
 * need a target architecture (system-call and argument names) run after the
 * parse. The first error of any kind ends the parse; what the stack still
 * holds is released by the destructors below. An action that fails frees
 * its own right-hand side values, since the parser does not reclaim them.
 */
%require "3.8"
%define api.pure full
%define api.prefix {moxel_yy}
%define api.token.prefix {TOK_}
%define api.location.type {struct moxel_location}
%define parse.error verbose
%locations
%expect 0

%parse-param {struct moxel_ctxt *ctxt} {void *scanner}
%lex-param {void *scanner}

%code requires {
#include <stdint.h>

#include "moxel/context.h"
#include "moxel/parser_types.h"

#define YYLLOC_DEFAULT(Current, Rhs, N)                                   \
  do {                                                                    \
    if (N) {                                                              \
      (Current).first_line = YYRHSLOC(Rhs, 1).first_line;                 \
      (Current).first_column = YYRHSLOC(Rhs, 1).first_column;             \
      (Current).filename = YYRHSLOC(Rhs, 1).filename;                     \
      (Current).last_line = YYRHSLOC(Rhs, N).last_line;                   \
      (Current).last_column = YYRHSLOC(Rhs, N).last_column;               \
    } else {                                                              \
      (Current).first_line = (Current).last_line = YYRHSLOC(Rhs, 0).last_line; \
      (Current).first_column = (Current).last_column =                    \
          YYRHSLOC(Rhs, 0).last_column;                                   \
      (Current).filename = YYRHSLOC(Rhs, 0).filename;                     \
    }                                                                     \
  } while (0)
}

%code provides {
#define MOXEL_YYLTYPE_IS_TRIVIAL 1
int moxel_yylex(MOXEL_YYSTYPE *lval, MOXEL_YYLTYPE *lloc, void *scanner);
}

%code {
#include <stdlib.h>

#include "moxel/syscall.h"

/* Results of the helpers below. */
enum { SEM_OK = 0, SEM_ERROR = 1, SEM_NO_MEMORY = 2 };

#define SEM(call)                   \
  do {                              \
    int sem_result_ = (call);       \
    if (sem_result_ == SEM_ERROR) { \
      YYABORT;                      \
    }                               \
    if (sem_result_ != SEM_OK) {    \
      YYNOMEM;                      \
    }                               \
  } while (0)

/* The deepest expression tree that may be built. */
#define MAX_EXPR_DEPTH 200

#define AT(loc) (loc).first_line, (loc).first_column

static void moxel_yyerror(const MOXEL_YYLTYPE *loc, struct moxel_ctxt *ctxt, void *scanner,
                          const char *msg) {
  (void)scanner;
  if (ctxt->lexical_error) {
    return;
  }
  if (loc->filename) {
    append_error(ctxt, "%s:%d:%d: %s", loc->filename, AT(*loc), msg);
  } else {
    append_error(ctxt, "%d:%d: %s", AT(*loc), msg);
  }
}

static int define_const(struct moxel_ctxt *ctxt, char *name, uint64_t value,
                        const moxel_location &at) {
  uint64_t old;
  int result = SEM_OK;
  if (lookup_const(ctxt, name, &old) == 0) {
    if (old != value) {
      append_error(ctxt, "%d:%d: Redefinition of constant `%s' with different value (was: %lu is: %lu)",
                   AT(at), name, old, value);
      result = SEM_ERROR;
    }
  } else if (register_const(ctxt, name, value) != 0) {
    result = SEM_NO_MEMORY;
  }
  free(name);
  return result;
}

static int define_policy(struct moxel_ctxt *ctxt, char *name, moxel_policy_entries *entries,
                         const moxel_location &at) {
  int result = SEM_OK;
  if (lookup_policy(ctxt, name)) {
    append_error(ctxt, "%d:%d: Redefinition of policy `%s'", AT(at), name);
    policy_entries_destroy(&entries);
    result = SEM_ERROR;
  } else if (moxel_policy *policy = policy_create(name, entries)) {
    register_policy(ctxt, policy);
  } else {
    result = SEM_NO_MEMORY;
  }
  free(name);
  return result;
}

static int add_main_statements(struct moxel_ctxt *ctxt, moxel_policy_entries *entries) {
  if (!ctxt->main_policy) {
    ctxt->main_policy = policy_create(MOXEL_MAIN_POLICY_NAME, entries);
    if (!ctxt->main_policy) {
      return SEM_NO_MEMORY;
    }
    register_policy(ctxt, ctxt->main_policy);
    return SEM_OK;
  }
  policy_entries_splice(ctxt->main_policy->entries, entries);
  policy_entries_destroy(&entries);
  return SEM_OK;
}

static int set_default_action(struct moxel_ctxt *ctxt, int32_t action, const moxel_location &at) {
  if (ctxt->default_action != 0) {
    append_error(ctxt, "%d:%d: Redefinition of default action", AT(at));
    return SEM_ERROR;
  }
  ctxt->default_action = action;
  return SEM_OK;
}

static int append_entry(moxel_policy_entries **list, moxel_policy_entry *entry) {
  if (!entry) {
    return SEM_NO_MEMORY;
  }
  if (!*list && !(*list = policy_entries_create())) {
    policy_entry_destroy(&entry);
    return SEM_NO_MEMORY;
  }
  policy_entries_append(*list, entry);
  return SEM_OK;
}

static int append_filter(moxel_syscall_filters **list, moxel_syscall_filter *filter) {
  if (!filter) {
    return SEM_NO_MEMORY;
  }
  if (!*list && !(*list = syscall_filters_create())) {
    syscall_filter_destroy(&filter);
    return SEM_NO_MEMORY;
  }
  syscall_filters_append(*list, filter);
  return SEM_OK;
}

static int use_policy(struct moxel_ctxt *ctxt, char *name, const moxel_location &at,
                      moxel_policy_entry **out) {
  moxel_policy *used = lookup_policy(ctxt, name);
  int result = SEM_OK;
  if (!used) {
    append_error(ctxt, "%d:%d: Undefined policy `%s'", AT(at), name);
    result = SEM_ERROR;
  } else if (!(*out = policy_use_create(used))) {
    result = SEM_NO_MEMORY;
  }
  free(name);
  return result;
}

/* ERRNO, TRAP and TRACE carry a 16-bit value. */
static int valued_action(struct moxel_ctxt *ctxt, int32_t base, const char *what, uint64_t value,
                         const moxel_location &at, int32_t *out) {
  if (value > MOXEL_ACTION_VALUE_MAX) {
    append_error(ctxt, "%d:%d: %s value %lu out of range (0-65535)", AT(at), what, value);
    return SEM_ERROR;
  }
  *out = base + static_cast<int32_t>(value);
  return SEM_OK;
}

/* Adds the architecture `name' to `*mask'. */
static int add_arch(struct moxel_ctxt *ctxt, char *name, const moxel_location &at,
                    uint32_t *mask) {
  uint32_t bit = moxel_arch_lookup_by_name(name);
  int result = SEM_OK;
  if (bit == 0) {
    append_error(ctxt, "%d:%d: Unknown architecture `%s'", AT(at), name);
    result = SEM_ERROR;
  } else if (*mask & bit) {
    append_error(ctxt, "%d:%d: Duplicate architecture `%s'", AT(at), name);
    result = SEM_ERROR;
  }
  *mask |= bit;
  free(name);
  return result;
}

/* A name that is a constant stands for that system-call number. */
static int syscall_by_name(struct moxel_ctxt *ctxt, char *name, const moxel_location &at,
                           moxel_syscall_spec **out) {
  uint64_t value;
  if (lookup_const(ctxt, name, &value) == 0) {
    *out = syscall_spec_create_custom(static_cast<uint32_t>(value));
  } else if (moxel_identifier *ident = moxel_identifier_create(name, &at)) {
    *out = syscall_spec_create_identifier(ident);
  } else {
    *out = nullptr;
  }
  free(name);
  return *out ? SEM_OK : SEM_NO_MEMORY;
}

static int add_custom_arg(struct moxel_ctxt *ctxt, moxel_custom_args *args, char *name,
                          const moxel_location &at) {
  if (moxel_custom_args_find(args, name) >= 0) {
    append_error(ctxt, "%d:%d: Redefinition of argument `%s'", AT(at), name);
  } else if (moxel_custom_args_add(args, name) != 0) {
    append_error(ctxt, "%d:%d: Too many arguments defined for syscall", AT(at));
  } else {
    return SEM_OK;
  }
  free(name);
  return SEM_ERROR;
}

static int depth_exceeded(struct moxel_ctxt *ctxt, const moxel_location &at) {
  append_error(ctxt, "%d:%d: Max expression depth (%d) exceeded", AT(at), MAX_EXPR_DEPTH);
  return SEM_ERROR;
}

static int unary(struct moxel_ctxt *ctxt, int32_t kind, moxel_expr *operand,
                 const moxel_location &at, moxel_expr **out) {
  if (operand->depth >= MAX_EXPR_DEPTH) {
    expr_destroy(&operand);
    return depth_exceeded(ctxt, at);
  }
  *out = expr_create_unary(kind, operand);
  return *out ? SEM_OK : SEM_NO_MEMORY;
}

static int binary(struct moxel_ctxt *ctxt, int32_t kind, moxel_expr *left, moxel_expr *right,
                  const moxel_location &at, moxel_expr **out) {
  if (left->depth >= MAX_EXPR_DEPTH || right->depth >= MAX_EXPR_DEPTH) {
    expr_destroy(&left);
    expr_destroy(&right);
    return depth_exceeded(ctxt, at);
  }
  *out = expr_create_binary(kind, left, right);
  return *out ? SEM_OK : SEM_NO_MEMORY;
}

/* A name that is a constant becomes its number; any other must name an
 * argument, which is checked per architecture after the parse. */
static int operand_by_name(struct moxel_ctxt *ctxt, char *name, const moxel_location &at,
                           moxel_expr **out) {
  uint64_t value;
  if (lookup_const(ctxt, name, &value) == 0) {
    *out = expr_create_number(value);
  } else if (moxel_identifier *ident = moxel_identifier_create(name, &at)) {
    *out = expr_create_identifier(ident);
  } else {
    *out = nullptr;
  }
  free(name);
  return *out ? SEM_OK : SEM_NO_MEMORY;
}
}

%initial-action {
  @$.first_line = @$.last_line = 1;
  @$.first_column = @$.last_column = 1;
  @$.filename = nullptr;
}

%union {
  uint64_t number;
  char *ident;
  int32_t action;
  uint32_t arch;
  struct moxel_policy_entries *entries;
  struct moxel_policy_entry *entry;
  struct moxel_syscall_filters *filters;
  struct moxel_syscall_filter *filter;
  struct moxel_syscall_spec *spec;
  struct moxel_custom_args *args;
  struct moxel_expr *expr;
}

/* Declared in this order so that messages list expected tokens so. */
%token BIT_AND BIT_OR LOGIC_OR LOGIC_AND
%token <ident> IDENTIFIER
%token <number> NUMBER
%token POLICY USE DEFAULT SYSCALL DEFINE ON
%token ALLOW LOG KILL KILL_PROCESS DENY ERRNO TRAP TRACE USER_NOTIF
%token GT LT GE LE EQ NEQ
%token '{' '}' ',' '(' ')' '[' ']' '!' '#'

%type <action> action
%type <arch> arch_guard_opt arch_list
%type <entries> policy_statements
%type <entry> policy_statement use_statement action_block
%type <filters> syscall_filters
%type <filter> syscall_filter
%type <spec> syscall_id syscall
%type <args> syscall_args
%type <expr> bool_expr or_bool_expr and_bool_expr primary_bool_expr
%type <expr> bit_or_expr bit_and_expr operand

%destructor { free($$); } <ident>
%destructor { policy_entries_destroy(&$$); } <entries>
%destructor { policy_entry_destroy(&$$); } <entry>
%destructor { syscall_filters_destroy(&$$); } <filters>
%destructor { syscall_filter_destroy(&$$); } <filter>
%destructor { syscall_spec_destroy(&$$); } <spec>
%destructor { moxel_custom_args_destroy(&$$); } <args>
%destructor { expr_destroy(&$$); } <expr>

%start program

%%

program:
    program_stmts
  ;

program_stmts:
    program_stmt
  | program_stmts program_stmt
  ;

program_stmt:
    const_def
  | policy
  | policy_statements    { SEM(add_main_statements(ctxt, $1)); }
  | DEFAULT action       { SEM(set_default_action(ctxt, $2, @1)); }
  ;

policy:
    POLICY IDENTIFIER '{' '}'                    { SEM(define_policy(ctxt, $2, nullptr, @1)); }
  | POLICY IDENTIFIER '{' policy_statements '}'  { SEM(define_policy(ctxt, $2, $4, @1)); }
  ;

policy_statements:
    policy_statement                        { $$ = nullptr; SEM(append_entry(&$$, $1)); }
  | policy_statements ',' policy_statement  {
      $$ = $1;
      int result = append_entry(&$$, $3);
      if (result != SEM_OK) {
        policy_entries_destroy(&$$);
      }
      SEM(result);
    }
  ;

policy_statement:
    use_statement
  | action_block
  ;

use_statement:
    USE IDENTIFIER  { SEM(use_policy(ctxt, $2, @2, &$$)); }
  ;

action_block:
    action '{' '}'                  { if (!($$ = policy_action_create($1, nullptr))) YYNOMEM; }
  | action '{' syscall_filters '}'  { if (!($$ = policy_action_create($1, $3))) YYNOMEM; }
  ;

action:
    ALLOW                 { $$ = MOXEL_ACTION_ALLOW; }
  | LOG                   { $$ = MOXEL_ACTION_LOG; }
  | DENY                  { $$ = MOXEL_ACTION_KILL; }
  | KILL                  { $$ = MOXEL_ACTION_KILL; }
  | KILL_PROCESS          { $$ = MOXEL_ACTION_KILL_PROCESS; }
  | USER_NOTIF            { $$ = MOXEL_ACTION_USER_NOTIF; }
  | ERRNO '(' NUMBER ')'  { SEM(valued_action(ctxt, MOXEL_ACTION_ERRNO, "Errno", $3, @3, &$$)); }
  | TRACE '(' NUMBER ')'  { SEM(valued_action(ctxt, MOXEL_ACTION_TRACE, "Trace", $3, @3, &$$)); }
  | TRAP '(' NUMBER ')'   { SEM(valued_action(ctxt, MOXEL_ACTION_TRAP, "Trap", $3, @3, &$$)); }
  ;

syscall_filters:
    syscall_filter                      { $$ = nullptr; SEM(append_filter(&$$, $1)); }
  | syscall_filters ',' syscall_filter  {
      $$ = $1;
      int result = append_filter(&$$, $3);
      if (result != SEM_OK) {
        syscall_filters_destroy(&$$);
      }
      SEM(result);
    }
  ;

syscall_filter:
    syscall arch_guard_opt          { if (!($$ = syscall_filter_create($1, nullptr, $2))) YYNOMEM; }
  | syscall arch_guard_opt '{' '}'  { if (!($$ = syscall_filter_create($1, nullptr, $2))) YYNOMEM; }
  | syscall arch_guard_opt '{' bool_expr '}' {
      if (!($$ = syscall_filter_create($1, $4, $2))) YYNOMEM;
    }
  ;

arch_guard_opt:
    %empty                { $$ = 0; }
  | ON IDENTIFIER         { $$ = 0; SEM(add_arch(ctxt, $2, @2, &$$)); }
  | ON '{' arch_list '}'  { $$ = $3; }
  ;

arch_list:
    IDENTIFIER                { $$ = 0; SEM(add_arch(ctxt, $1, @1, &$$)); }
  | arch_list ',' IDENTIFIER  { $$ = $1; SEM(add_arch(ctxt, $3, @3, &$$)); }
  ;

syscall_id:
    IDENTIFIER                  { SEM(syscall_by_name(ctxt, $1, @1, &$$)); }
  | SYSCALL '[' NUMBER ']'      {
      if (!($$ = syscall_spec_create_custom(static_cast<uint32_t>($3)))) YYNOMEM;
    }
  ;

syscall:
    syscall_id                       { $$ = $1; }
  | syscall_id '(' ')'               { $$ = $1; syscall_spec_set_custom_args($$, nullptr); }
  | syscall_id '(' syscall_args ')'  { $$ = $1; syscall_spec_set_custom_args($$, $3); }
  ;

syscall_args:
    IDENTIFIER  {
      if (!($$ = moxel_custom_args_create())) {
        free($1);
        YYNOMEM;
      }
      SEM(add_custom_arg(ctxt, $$, $1, @1));
    }
  | syscall_args ',' IDENTIFIER  {
      $$ = $1;
      int result = add_custom_arg(ctxt, $$, $3, @3);
      if (result != SEM_OK) {
        moxel_custom_args_destroy(&$$);
      }
      SEM(result);
    }
  ;

bool_expr:
    or_bool_expr
  | bool_expr ',' or_bool_expr  { SEM(binary(ctxt, EXPR_OR, $1, $3, @1, &$$)); }
  ;

or_bool_expr:
    and_bool_expr
  | or_bool_expr LOGIC_OR and_bool_expr  { SEM(binary(ctxt, EXPR_OR, $1, $3, @1, &$$)); }
  ;

and_bool_expr:
    primary_bool_expr
  | and_bool_expr LOGIC_AND primary_bool_expr  { SEM(binary(ctxt, EXPR_AND, $1, $3, @1, &$$)); }
  ;

primary_bool_expr:
    '(' bool_expr ')'                { $$ = $2; }
  | '!' primary_bool_expr            { SEM(unary(ctxt, EXPR_NOT, $2, @1, &$$)); }
  | bit_or_expr GT bit_or_expr       { SEM(binary(ctxt, EXPR_GT, $1, $3, @1, &$$)); }
  | bit_or_expr LT bit_or_expr       { SEM(binary(ctxt, EXPR_LT, $1, $3, @1, &$$)); }
  | bit_or_expr GE bit_or_expr       { SEM(binary(ctxt, EXPR_GE, $1, $3, @1, &$$)); }
  | bit_or_expr LE bit_or_expr       { SEM(binary(ctxt, EXPR_LE, $1, $3, @1, &$$)); }
  | bit_or_expr EQ bit_or_expr       { SEM(binary(ctxt, EXPR_EQ, $1, $3, @1, &$$)); }
  | bit_or_expr NEQ bit_or_expr      { SEM(binary(ctxt, EXPR_NEQ, $1, $3, @1, &$$)); }
  ;

bit_or_expr:
    bit_and_expr
  | bit_or_expr BIT_OR bit_and_expr  { SEM(binary(ctxt, EXPR_BIT_OR, $1, $3, @1, &$$)); }
  ;

bit_and_expr:
    operand
  | bit_and_expr BIT_AND operand  { SEM(binary(ctxt, EXPR_BIT_AND, $1, $3, @1, &$$)); }
  ;

operand:
    NUMBER               { if (!($$ = expr_create_number($1))) YYNOMEM; }
  | '(' bit_or_expr ')'  { $$ = $2; }
  | IDENTIFIER           { SEM(operand_by_name(ctxt, $1, @1, &$$)); }
  ;

const_def:
    '#' DEFINE IDENTIFIER NUMBER  { SEM(define_const(ctxt, $3, $4, @1)); }
  ;

%%
