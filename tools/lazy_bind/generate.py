#!/usr/bin/env python3
"""Writes the stubs that bind a shared library on its first call.

The program calls a few heavy libraries (HTTP, sound server, accessibility,
secret store) only in some of its runs. Linked normally, every start of the
executable pays the loader for mapping and relocating them and their
dependencies. Instead, the executable carries one small stub per function it
uses, and the library is opened with dlopen when the first of them is called.

From a list of function names (one a line, "#" starts a comment) this writes
an assembly file with:

  - per function, a global symbol of hidden visibility (so the executable,
    which exports its symbols for the desktop module, never exports it and no
    other library binds to it) that jumps through a table of pointers:
    `jmp *table+8*i(%rip)`;
  - the table, whose entries start at per-function resolver entries. A
    resolver entry saves every argument register (rdi, rsi, rdx, rcx, r8, r9,
    rax, which carries the vector register count of a variadic call, r10, and
    xmm0-xmm7), aligns the stack to 16 bytes, calls velto_lazy_bind_resolve()
    (lazy_bind.cpp), which opens the library once and fills the whole table
    with dlsym, restores the registers and jumps to the real function, which
    then returns straight to the caller;
  - the library's descriptor read by velto_lazy_bind_resolve().

It targets x86-64 System V (Linux) only; the CMake function refuses to
configure anywhere else.

Usage: generate.py --soname SONAME --symbols FILE --name IDENT --output FILE.S
                   [--library FILE]
With --library, every listed name must be a function that the library defines
(`nm -D --defined-only`, type T or i): a data symbol cannot be reached through
a jump and fails the build.
"""

import argparse
import re
import subprocess
import sys

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def read_symbols(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            name = line.split("#", 1)[0].strip()
            if not name:
                continue
            if not IDENT.match(name):
                raise SystemExit(f"{path}:{number}: not a function name: {name!r}")
            if name in names:
                raise SystemExit(f"{path}:{number}: {name} is listed twice")
            names.append(name)
    if not names:
        raise SystemExit(f"{path}: no function names")
    return names


def check_functions(library, names):
    """Fails unless every name is a function the library defines."""
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    kinds = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            kinds[fields[2].split("@", 1)[0]] = fields[1]
    faults = []
    for name in names:
        kind = kinds.get(name)
        if kind is None:
            faults.append(f"{name} is not defined by {library}")
        elif kind not in ("T", "i"):
            faults.append(f"{name} in {library} is not a function (nm type {kind}); "
                          "link that library normally instead")
    if faults:
        raise SystemExit("\n".join(faults))


# Frame of a resolver entry below the saved rbp (rsp is 16-aligned after the
# `and`): 9 general registers (r11 holds the function's index), then 8 xmm
# registers at 16-aligned offsets.
GENERAL = ("rdi", "rsi", "rdx", "rcx", "r8", "r9", "rax", "r10", "r11")
XMM_BASE = 80  # 9 * 8 rounded up to 16
FRAME = XMM_BASE + 8 * 16


def assembly(name, soname, names):
    table = f"velto_lazy_{name}_table"
    desc = f"velto_lazy_{name}_library"
    common = f"velto_lazy_{name}_resolve"
    lines = [
        f"# Stubs binding {soname} on first use; written by tools/lazy_bind/generate.py.",
        "\t.text",
    ]
    for i, fn in enumerate(names):
        lines += [
            f"\t.globl {fn}",
            f"\t.hidden {fn}",
            f"\t.type {fn}, @function",
            "\t.p2align 4",
            f"{fn}:",
            "\t.cfi_startproc",
            f"\tjmp *{table}+{8 * i}(%rip)",
            "\t.cfi_endproc",
            f"\t.size {fn}, .-{fn}",
        ]
    # Resolver entries: the function's index in r11 (a scratch register that
    # carries no argument), then the shared path.
    for i, fn in enumerate(names):
        lines += [
            "\t.p2align 3",
            f".Lentry_{i}:",
            "\t.cfi_startproc",
            f"\tmovl ${i}, %r11d",
            f"\tjmp {common}",
            "\t.cfi_endproc",
        ]
    lines += [
        f"\t.type {common}, @function",
        "\t.p2align 4",
        f"{common}:",
        "\t.cfi_startproc",
        "\tpushq %rbp",
        "\t.cfi_def_cfa_offset 16",
        "\t.cfi_offset %rbp, -16",
        "\tmovq %rsp, %rbp",
        "\t.cfi_def_cfa_register %rbp",
        "\tandq $-16, %rsp",
        f"\tsubq ${FRAME}, %rsp",
    ]
    for k, reg in enumerate(GENERAL):
        lines.append(f"\tmovq %{reg}, {8 * k}(%rsp)")
    for k in range(8):
        lines.append(f"\tmovaps %xmm{k}, {XMM_BASE + 16 * k}(%rsp)")
    r11_slot = 8 * GENERAL.index("r11")
    lines += [
        f"\tleaq {desc}(%rip), %rdi",
        "\tcall velto_lazy_bind_resolve@PLT",
        # The saved r11 (the index) becomes the real function's address.
        f"\tmovq {r11_slot}(%rsp), %r11",
        f"\tleaq {table}(%rip), %rax",
        "\tmovq (%rax,%r11,8), %r11",
        f"\tmovq %r11, {r11_slot}(%rsp)",
    ]
    for k in range(8):
        lines.append(f"\tmovaps {XMM_BASE + 16 * k}(%rsp), %xmm{k}")
    for k, reg in enumerate(GENERAL):
        lines.append(f"\tmovq {8 * k}(%rsp), %{reg}")
    lines += [
        "\tmovq %rbp, %rsp",
        "\tpopq %rbp",
        "\t.cfi_def_cfa %rsp, 8",
        "\tjmp *%r11",
        "\t.cfi_endproc",
        f"\t.size {common}, .-{common}",
    ]
    # The table and the descriptor (struct LazyLibrary in lazy_bind.cpp).
    lines += [
        "\t.data",
        "\t.p2align 3",
        f"\t.type {table}, @object",
        f"{table}:",
    ]
    lines += [f"\t.quad .Lentry_{i}" for i in range(len(names))]
    lines += [
        f"\t.size {table}, .-{table}",
        "\t.p2align 3",
        f"\t.type {desc}, @object",
        f"{desc}:",
        "\t.quad .Lsoname",
        "\t.quad .Lnames",
        f"\t.quad {table}",
        f"\t.quad {len(names)}",
        "\t.quad 0",  # set once the table holds the real functions
        f"\t.size {desc}, .-{desc}",
        # Plain read-only data, not a mergeable string section: the names
        # are read back to back, which string merging would not keep.
        "\t.section .rodata",
        f".Lsoname:\n\t.asciz \"{soname}\"",
        ".Lnames:",
    ]
    lines += [f"\t.asciz \"{fn}\"" for fn in names]
    lines += ["\t.section .note.GNU-stack,\"\",@progbits", ""]
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--soname", required=True)
    parser.add_argument("--symbols", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--library")
    args = parser.parse_args(argv)
    if not IDENT.match(args.name):
        raise SystemExit(f"--name must be an identifier: {args.name!r}")
    if not re.match(r"^[A-Za-z0-9_.+-]+$", args.soname):
        raise SystemExit(f"unexpected soname: {args.soname!r}")
    names = read_symbols(args.symbols)
    if args.library:
        check_functions(args.library, names)
    text = assembly(args.name, args.soname, names)
    try:
        with open(args.output, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except FileNotFoundError:
        pass
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
