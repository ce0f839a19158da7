#!/usr/bin/env python3
"""Generate the policy compiler's per-architecture system-call tables.

Usage: tools/gen_syscall_tables.py LINUX_SOURCE_DIR [OUTPUT_DIR]

Reads a Linux source tree (the one these tables were made from is Debian's
linux-source-6.12) plus tools/syscalls_supplement.txt for the calls that tree
is too old to know, and writes moxel/syscalls_<arch>.cc (OUTPUT_DIR defaults to
moxel/ beside this script). Run by a developer when the tables need a newer
kernel; the output is committed.

Per architecture:
  rows     the main ABI of the architecture's syscall.tbl (for arm64 and
           riscv the generic scripts/syscall.tbl with the ABIs their
           Makefile.syscalls adds), numbers offset by the ABI base (MIPS),
           plus the supplement and, on arm, the private calls from 0xF0001.
           Rows whose entry point is sys_ni_syscall are left out; reserved
           rows without an entry point keep their table name and no
           arguments. The arm, x86, mips and mips64 lists stop at an older
           call: rows numbered above their `last' are left out, and the
           supplement with them.
  name     the entry point without its sys_ prefix: the kernel's definition
           name (newstat, not stat, for x86-64's call 4).
  args     the parameter names and types of the definition: the named
           prototype in include/linux/syscalls.h if there is one, else a
           SYSCALL_DEFINE or asmlinkage definition in the architecture's
           own directory, else a generic SYSCALL_DEFINE. Preprocessor
           conditions around the candidates are evaluated against a few
           configuration symbols per architecture.
  sizes    the size of each parameter's C type on the architecture.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = "tools/" + os.path.basename(__file__)
SUPPLEMENT = os.path.join(HERE, "syscalls_supplement.txt")

GENERIC_64 = "scripts/syscall.tbl"

# key: list and file name; word: size of long and pointers; dirs: where the
# architecture's own definitions live; tbl and abis: its main ABI; base: added
# to the table's numbers; last: highest number taken (None: all); sort: order
# of the rows; config: the configuration symbols that decide between
# alternative definitions (a symbol outside KNOWN_SYMBOLS decides nothing).
ARCHES = [
    dict(key="arm", word=4, dirs=["arch/arm"],
         tbl="arch/arm/tools/syscall.tbl", abis={"common", "eabi"}, base=0,
         last=408, sort="name",
         config={"CONFIG_ARM", "CONFIG_AEABI", "CONFIG_32BIT", "CONFIG_CLONE_BACKWARDS",
                 "CONFIG_OLD_SIGSUSPEND3", "CONFIG_OLD_SIGACTION", "CONFIG_HAVE_UID16"}),
    dict(key="aarch64", word=8, dirs=["arch/arm64"],
         tbl=GENERIC_64, abis={"common", "64", "renameat", "rlimit", "memfd_secret"}, base=0,
         last=None, sort="name",
         config={"CONFIG_ARM64", "CONFIG_64BIT", "CONFIG_CLONE_BACKWARDS"}),
    dict(key="i386", word=4, dirs=["arch/x86"],
         tbl="arch/x86/entry/syscalls/syscall_32.tbl", abis={"i386"}, base=0,
         last=354, sort="name",
         config={"CONFIG_X86", "CONFIG_X86_32", "CONFIG_32BIT", "CONFIG_CLONE_BACKWARDS",
                 "CONFIG_OLD_SIGSUSPEND3", "CONFIG_OLD_SIGACTION", "CONFIG_HAVE_UID16",
                 "CONFIG_ARCH_SPLIT_ARG64"}),
    dict(key="amd64", word=8, dirs=["arch/x86"],
         tbl="arch/x86/entry/syscalls/syscall_64.tbl", abis={"common", "64"}, base=0,
         last=None, sort="name",
         config={"CONFIG_X86", "CONFIG_X86_64", "CONFIG_64BIT"}),
    dict(key="mipso32", word=4, dirs=["arch/mips"],
         tbl="arch/mips/kernel/syscalls/syscall_o32.tbl", abis={"o32"}, base=4000,
         last=4356, sort="name",
         config={"CONFIG_MIPS", "CONFIG_32BIT", "CONFIG_CLONE_BACKWARDS"}),
    dict(key="mips64", word=8, dirs=["arch/mips"],
         tbl="arch/mips/kernel/syscalls/syscall_n64.tbl", abis={"n64"}, base=5000,
         last=5284, sort="name",
         config={"CONFIG_MIPS", "CONFIG_64BIT", "CONFIG_CLONE_BACKWARDS"}),
    dict(key="riscv64", word=8, dirs=["arch/riscv"],
         tbl=GENERIC_64, abis={"common", "64", "riscv", "rlimit", "memfd_secret"}, base=0,
         last=None, sort="name",
         config={"CONFIG_RISCV", "CONFIG_64BIT", "CONFIG_CLONE_BACKWARDS"}),
    dict(key="m68k", word=4, dirs=["arch/m68k"],
         tbl="arch/m68k/kernel/syscalls/syscall.tbl", abis={"common"}, base=0,
         last=None, sort="number",
         config={"CONFIG_M68K", "CONFIG_32BIT", "CONFIG_OLD_SIGSUSPEND3", "CONFIG_OLD_SIGACTION",
                 "CONFIG_HAVE_UID16"}),
]
KNOWN_SYMBOLS = set().union(*(a["config"] for a in ARCHES)) | {
    "CONFIG_64BIT", "CONFIG_CLONE_BACKWARDS2", "CONFIG_CLONE_BACKWARDS3",
    "CONFIG_X86_64", "CONFIG_X86_32", "CONFIG_OLD_SIGSUSPEND", "CONFIG_OLD_SIGSUSPEND3",
    "CONFIG_OLD_SIGACTION", "CONFIG_HAVE_UID16", "CONFIG_ARCH_SPLIT_ARG64"}

# ARM's private calls (arch/arm/include/uapi/asm/unistd.h); they have no
# SYSCALL_DEFINE: arm_syscall() in arch/arm/kernel/traps.c passes r0-r2 on to
# do_cache_op() and set_tls().
ARM_PRIVATE_ARGS = {
    "cacheflush": "unsigned long start, unsigned long end, int flags",
    "set_tls": "unsigned long val",
}

# Entry stubs written in assembly, and the definition they pass their
# arguments on to.
ARG_SOURCE = {("arm", "mmap2"): "mmap_pgoff"}

TYPE_KEYWORDS = {"int", "long", "short", "char", "unsigned", "signed", "void"}

# Sizes of scalar types; "W" is the architecture's word (long, pointer) size.
SCALAR_SIZES = {
    "W": ["long", "unsigned long", "long int", "unsigned long int", "size_t", "ssize_t",
          "off_t", "__kernel_off_t", "aio_context_t", "intptr_t", "uintptr_t",
          "__kernel_size_t", "old_sigset_t", "__kernel_old_time_t", "time_t",
          "caddr_t", "__kernel_ulong_t", "__kernel_long_t", "cap_user_header_t",
          "cap_user_data_t", "__sighandler_t"],
    8: ["long long", "unsigned long long", "loff_t", "u64", "__u64", "s64", "__s64",
        "uint64_t", "int64_t"],
    4: ["int", "unsigned int", "unsigned", "signed int", "u32", "__u32", "s32", "__s32",
        "uint32_t", "int32_t", "pid_t", "uid_t", "gid_t", "key_serial_t", "timer_t",
        "clockid_t", "mqd_t", "qid_t", "rwf_t", "__kernel_rwf_t", "key_t", "__kernel_pid_t",
        "enum", "__kernel_uid32_t", "__kernel_gid32_t"],
    2: ["umode_t", "unsigned short", "short", "u16", "__u16"],
}
# old_uid_t and old_gid_t are 16 bits wide except on MIPS, where they are int.
OLD_ID_TYPES = {"old_uid_t", "old_gid_t"}


PROBLEMS = []


def die(msg):
    sys.exit("gen_syscall_tables: " + msg)


# --- preprocessor-aware scanning -------------------------------------------

def logical_chunks(text):
    """Yields (code, conditions) for the text between directives, where
    conditions lists the (expression, wanted truth) pairs that enclose it."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = text.replace("\\\n", " ")
    stack = []  # per #if level: (expressions of its branches so far, current one)
    buf = []

    def flat():
        conds = []
        for seen, current in stack:
            conds += [(e, False) for e in seen]
            if current is not None:
                conds.append(current)
        return conds

    for line in text.split("\n"):
        m = re.match(r"\s*#\s*(\w+)\s*(.*)", line)
        if not m:
            buf.append(line)
            continue
        if buf:
            yield "\n".join(buf), flat()
            buf = []
        d, rest = m.group(1), m.group(2).split("//")[0].strip()
        if d == "ifdef":
            stack.append(([], ("defined(%s)" % rest, True)))
        elif d == "ifndef":
            stack.append(([], ("defined(%s)" % rest, False)))
        elif d == "if":
            stack.append(([], (rest, True)))
        elif d in ("elif", "else") and stack:
            # This branch is taken only when every earlier one was not.
            seen, (expr, truth) = stack[-1][0], stack[-1][1] or (None, None)
            if stack[-1][1] is not None:
                seen = seen + [expr if truth else "!(%s)" % expr]
            stack[-1] = (seen, (rest, True) if d == "elif" else None)
        elif d == "endif" and stack:
            stack.pop()
    if buf:
        yield "\n".join(buf), flat()


def eval_condition(expr, config):
    """True, False or None (undecided) for a preprocessor expression."""
    tokens = re.findall(r"defined\s*\(\s*\w+\s*\)|defined\s+\w+|IS_ENABLED\s*\(\s*\w+\s*\)|"
                        r"\w+|&&|\|\||!|\(|\)|\S", expr)
    out = []
    for tok in tokens:
        m = re.match(r"(?:defined|IS_ENABLED)\s*\(?\s*(\w+)", tok)
        name = m.group(1) if m else tok
        if tok in ("&&", "||", "!", "(", ")"):
            out.append({"&&": " and ", "||": " or ", "!": " not "}.get(tok, tok))
        elif re.fullmatch(r"\w+", name) and (m or name.startswith("CONFIG_")):
            out.append(repr(name in config) if name in KNOWN_SYMBOLS else "None")
        else:
            return None
    try:
        value = eval("".join(out), {"__builtins__": {}}, {})  # noqa: S307 (own tokens only)
    except Exception:
        return None
    return value if isinstance(value, bool) else None


def applies(conditions, config):
    for expr, truth in conditions:
        v = eval_condition(expr, config)
        if v is not None and v != truth:
            return False
    return True


# --- parameter lists --------------------------------------------------------

def split_top(text):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    return [" ".join(p.split()) for p in parts if p.strip()]


def parse_c_params(text):
    """[(type, name)] for a C parameter list, or None if a name is missing."""
    params = split_top(text)
    if params in ([], ["void"]):
        return []
    out = []
    for p in params:
        m = re.fullmatch(r"(.*?)\s*\b(\w+)\s*(\[\s*\w*\s*\])?", p)
        if not m or not m.group(1) or m.group(2) in TYPE_KEYWORDS \
                or m.group(1).strip() in ("struct", "union", "enum"):
            return None
        ctype = m.group(1) + (" *" if m.group(3) else "")
        out.append((ctype.strip(), m.group(2)))
    return out


def parse_define_params(text):
    items = split_top(text)
    if len(items) % 2:
        return None
    return [(items[i], items[i + 1]) for i in range(0, len(items), 2)]


def find_call_end(text, start):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


class Candidates:
    """Every definition found, by name: (params, path, conditions, kind)."""

    def __init__(self, src):
        self.src = src
        self.by_name = {}
        self.scan_file("include/linux/syscalls.h", header=True)
        for top in ("arch", "fs", "kernel", "mm", "net", "ipc", "security", "block",
                    "io_uring", "drivers", "init", "lib", "crypto", "virt"):
            for root, _, files in os.walk(os.path.join(src, top)):
                rel_root = os.path.relpath(root, src)
                if rel_root.startswith(("arch/um", "arch/x86/um")):
                    continue
                for f in files:
                    if f.endswith(".c") or (f.endswith(".h") and rel_root.startswith("arch/")):
                        self.scan_file(os.path.join(rel_root, f), header=False)

    def add(self, name, params, path, conds, kind):
        self.by_name.setdefault(name, []).append((params, path, conds, kind))

    def scan_file(self, rel, header):
        with open(os.path.join(self.src, rel), errors="replace") as fh:
            text = fh.read()
        if "SYSCALL_DEFINE" not in text and "asmlinkage" not in text:
            return
        for code, conds in logical_chunks(text):
            for m in re.finditer(r"\bSYSCALL(?:32)?_DEFINE(\d)\s*\(", code):
                end = find_call_end(code, m.end() - 1)
                if end < 0:
                    continue
                inner = code[m.end():end]
                name, _, rest = inner.partition(",")
                name = name.strip()
                if not re.fullmatch(r"\w+", name):
                    continue  # the macro's own definition
                params = parse_define_params(rest)
                if params is not None and len(params) == int(m.group(1)):
                    self.add(name, params, rel, conds, "define")
            for m in re.finditer(r"\basmlinkage\s+[\w\s\*]*?\b(?:sys|sysm)_(\w+)\s*\(", code):
                end = find_call_end(code, m.end() - 1)
                if end < 0:
                    continue
                params = parse_c_params(code[m.end():end])
                if params is not None:
                    prefix = "sysm_" if "sysm_" in m.group(0) else ""
                    self.add(prefix + m.group(1), params, rel,
                             conds, "proto" if header else "asmlinkage")

    def resolve(self, name, arch):
        """The parameter list of `name' on `arch', or None if not found."""
        cands = [c for c in self.by_name.get(name, []) if applies(c[2], arch["config"])]
        in_arch = lambda c: any(c[1].startswith(d + "/") for d in arch["dirs"])
        steps = [
            lambda c: c[1] == "include/linux/syscalls.h",
            lambda c: c[3] == "define" and in_arch(c),
            lambda c: c[3] in ("asmlinkage", "proto") and in_arch(c),
            lambda c: c[3] == "define" and not c[1].startswith("arch/"),
        ]
        for step in steps:
            found = {tuple(c[0]) for c in cands if step(c)}
            if len(found) == 1:
                return list(found.pop())
            if len(found) > 1:
                where = ", ".join(sorted({c[1] for c in cands if step(c)}))
                PROBLEMS.append("%s: %d different definitions of %s (%s)" % (arch["key"], len(found), name, where))
                return list(sorted(found)[0])
        return None


# --- sizes -------------------------------------------------------------------

def type_size(ctype, arch):
    t = " ".join(w for w in re.sub(r"\*", " * ", ctype).split()
                 if w not in ("const", "volatile", "__user", "__force"))
    if "*" in t:
        return arch["word"]
    t = re.sub(r"^(struct|union) \w+$", "struct", t)
    if t.startswith("enum "):
        t = "enum"
    if t in OLD_ID_TYPES:
        return 4 if arch["key"].startswith("mips") else 2
    for size, names in SCALAR_SIZES.items():
        if t in names:
            return arch["word"] if size == "W" else size
    PROBLEMS.append("%s: no size known for type `%s'" % (arch["key"], ctype))
    return 0


# --- rows --------------------------------------------------------------------

def read_table(src, arch):
    rows = []
    with open(os.path.join(src, arch["tbl"])) as fh:
        for line in fh:
            f = line.split("#")[0].split()
            if len(f) < 3 or f[1] not in arch["abis"]:
                continue
            nr = int(f[0]) + arch["base"]
            entry = f[3] if len(f) > 3 else None
            if entry == "sys_ni_syscall":
                continue
            if arch["last"] is not None and nr > arch["last"]:
                continue
            rows.append((nr, f[2], entry))
    return rows


def definition_name(entry):
    """sys_newstat -> newstat. MIPS enters some calls through __sys_ and
    sysm_ stubs and ARM through _wrapper stubs; the name is the call's."""
    for prefix in ("__sys_", "sysm_", "sys_"):
        if entry.startswith(prefix):
            entry = entry[len(prefix):]
            break
    return entry[:-len("_wrapper")] if entry.endswith("_wrapper") else entry


def read_supplement():
    """The supplement's kernel version and its calls."""
    version, calls = None, []
    with open(SUPPLEMENT) as fh:
        for line in fh:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("kernel "):
                version = line.split()[1]
                continue
            m = re.fullmatch(r"(\d+)\s+([\w,]+)\s+(\w+)\s*\((.*)\)", line)
            params = parse_c_params(m.group(4)) if m else None
            if params is None:
                die("bad supplement line: " + line)
            calls.append((int(m.group(1)), set(m.group(2).split(",")), m.group(3), params))
    if version is None:
        die("the supplement names no kernel version")
    return version, calls


def arm_private(src):
    calls = []
    with open(os.path.join(src, "arch/arm/include/uapi/asm/unistd.h")) as fh:
        for m in re.finditer(r"#define __ARM_NR_(\w+)\s+\(__ARM_NR_BASE\+(\d+)\)", fh.read()):
            args = ARM_PRIVATE_ARGS.get(m.group(1), "void")
            calls.append((0xF0000 + int(m.group(2)), m.group(1), parse_c_params(args)))
    return calls


def build_rows(src, arch, cands, supplement):
    rows, missing = [], []
    for nr, table_name, entry in read_table(src, arch):
        if entry is None:
            rows.append((table_name, nr, []))
            continue
        name = definition_name(entry)
        params = cands.resolve(ARG_SOURCE.get((arch["key"], name), name), arch)
        if params is None:
            missing.append(name)
            params = []
        rows.append((name, nr, params))
    have = {r[1] for r in rows}
    if arch["last"] is None:
        for nr, archs, name, params in supplement:
            if ("all" in archs or arch["key"] in archs) and nr + arch["base"] not in have:
                rows.append((name, nr + arch["base"], params))
    if arch["key"] == "arm":
        rows.extend((name, nr, params) for nr, name, params in arm_private(src))
    names = [r[0] for r in rows]
    dups = sorted({n for n in names if names.count(n) > 1})
    if dups:
        die("%s: names on more than one row: %s" % (arch["key"], ", ".join(dups)))
    for name, _, params in rows:
        if len(params) > 6:
            die("%s: %s has %d parameters" % (arch["key"], name, len(params)))
    key = (lambda r: r[0]) if arch["sort"] == "name" else (lambda r: r[1])
    return sorted(rows, key=key), missing


def kernel_version(src):
    with open(os.path.join(src, "Makefile")) as fh:
        head = fh.read(2000)
    v = {k: re.search(r"^%s = (\S*)" % k, head, re.M) for k in
         ("VERSION", "PATCHLEVEL", "SUBLEVEL")}
    return ".".join(m.group(1) for m in v.values() if m)


def write_unit(out_dir, arch, rows, version, supplement_version):
    lines = [
        "// generated by %s, do not edit" % SCRIPT,
        "// From Linux %s (%s), %s." % (
            version, arch["tbl"],
            "and tools/%s (Linux %s)" % (os.path.basename(SUPPLEMENT), supplement_version)
            if arch["last"] is None
            else "calls numbered up to %d%s" % (
                arch["last"], " and the private calls" if arch["key"] == "arm" else "")),
        "",
        '#include "moxel/syscall.h"',
        "",
        "const struct syscall_descriptor %s_syscall_list[] = {" % arch["key"],
    ]
    for name, nr, params in rows:
        args = ", ".join('{"%s", %d}' % (pname, type_size(ptype, arch)) for ptype, pname in params)
        args += ", {nullptr, 0}" * (6 - len(params)) if params else \
            ", ".join(["{nullptr, 0}"] * 6)
        lines.append('    {"%s", %s, {%s}},' % (name, hex(nr) if nr >= 0xF0000 else nr, args))
    lines += [
        "};",
        "",
        "const size_t %s_syscall_list_size = sizeof(%s_syscall_list) / sizeof(%s_syscall_list[0]);"
        % (arch["key"], arch["key"], arch["key"]),
        "",
    ]
    path = os.path.join(out_dir, "syscalls_%s.cc" % arch["key"])
    with open(path, "w") as fh:
        fh.write("\n".join(lines))
    return path


def main():
    if len(sys.argv) not in (2, 3):
        die("usage: gen_syscall_tables.py LINUX_SOURCE_DIR [OUTPUT_DIR]")
    src = sys.argv[1]
    out_dir = sys.argv[2] if len(sys.argv) == 3 else os.path.join(os.path.dirname(HERE), "moxel")
    version = kernel_version(src)
    cands = Candidates(src)
    supplement_version, supplement = read_supplement()
    for arch in ARCHES:
        rows, missing = build_rows(src, arch, cands, supplement)
        path = write_unit(out_dir, arch, rows, version, supplement_version)
        print("%-8s %3d rows -> %s" % (arch["key"], len(rows), path))
        if missing:
            print("  no C definition (no arguments): " + ", ".join(missing))
    if PROBLEMS:
        die("cannot make the tables:\n" + "\n".join(PROBLEMS))


if __name__ == "__main__":
    main()
