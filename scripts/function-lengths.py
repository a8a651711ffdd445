#!/usr/bin/env python3
"""Measures the length of every function in the C++ sources, to see where a
body has grown past what a reader can hold.

    scripts/function-lengths.py [--top N] [--per-file] [FILE...]

Without files it reads every tracked *.cpp and *.h. A function is counted
from its opening brace to its closing brace, both included. It relies on
the project's .clang-format (Allman braces: a definition's "{" and "}"
stand alone at the indentation of its signature), so it needs no compiler.
Member functions defined in a record count as functions of their own; a
lambda counts in the function that holds it; records, braced initialisers
and control statements are skipped.

--per-file prints each file's line count and its longest function;
otherwise the N longest functions (default 20) are printed, longest first.
"""
import argparse
import re
import subprocess

NOT_FUNCTION = re.compile(
    r"^\s*(namespace|struct|class|enum|union|extern\s+\"C\"|typedef|template\s*<.*>\s*struct)\b"
    r"|^\s*(if|else|for|while|do|switch|case|default|try|catch|return)\b"
    r"|=\s*$|\]\s*=\s*"
)
ATTRIBUTE = re.compile(r"__attribute__\s*\(\(.*?\)\)\s*")
NAME = re.compile(r"(operator\s*\S+?|~?[A-Za-z_][A-Za-z0-9_]*)\s*\($")


def signature_start(lines, brace):
    """The index of the first line of the declaration that the "{" at index
    brace opens, or None when it opens no function. clang-format starts a
    signature at the brace's indentation and indents its continuations."""
    indent = len(lines[brace]) - len(lines[brace].lstrip())
    i = brace - 1
    while i >= 0:
        text = lines[i].strip()
        at = len(lines[i]) - len(lines[i].lstrip())
        if not text or text.startswith(("//", "#", "/*", "*")) or text.endswith((";", "{", "}")):
            return None
        if at == indent:
            return i
        if at < indent:
            return None
        i -= 1
    return None


def functions(path):
    """(name, first line, length) of each function of the file, and the
    file's line count."""
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    count = len(lines) - (1 if lines and lines[-1] == "" else 0)
    found = []
    for i, line in enumerate(lines):
        if line.strip() != "{":
            continue
        start = signature_start(lines, i)
        if start is None or NOT_FUNCTION.search(lines[start]):
            continue
        sig = ATTRIBUTE.sub("", " ".join(l.strip() for l in lines[start:i]))
        m = NAME.search(sig.split("(")[0] + "(")
        if "(" not in sig or m is None:
            continue
        name = m.group(1)
        if name in ("TEST", "TEST_F", "TEST_P"):
            name += "(" + sig.split("(", 1)[1].split(")")[0] + ")"
        indent = line[: len(line) - len(line.lstrip())]
        end = next((j for j in range(i + 1, len(lines)) if lines[j] == indent + "}"), None)
        if end is not None:
            found.append((name, start + 1, end - i + 1))
    return found, count


def main():
    ap = argparse.ArgumentParser(description="function lengths of the C++ sources")
    ap.add_argument("--top", type=int, default=20)
    ap.add_argument("--per-file", action="store_true")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    files = args.files or subprocess.run(
        ["git", "ls-files", "*.cpp", "*.h"], capture_output=True, text=True, check=True
    ).stdout.split()
    if args.per_file:
        for path in files:
            found, count = functions(path)
            if found:
                name, line, length = max(found, key=lambda f: f[2])
                print(f"{count:6} {path}: {name} ({length} lines, line {line})")
            else:
                print(f"{count:6} {path}: no function")
        return
    every = [(length, path, line, name) for path in files for name, line, length in functions(path)[0]]
    for length, path, line, name in sorted(every, reverse=True)[: args.top]:
        print(f"{length:5} {path}:{line} {name}")


if __name__ == "__main__":
    main()
