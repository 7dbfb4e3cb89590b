#!/usr/bin/env python3
"""The header and docs/reference.md describe the same functions with the same prototypes, every
export in the header has its doc comment (each parameter, the result, the threads, what it never
does), and the notification table of the header is the guide's.

Usage: check_reference.py include/kavro.h docs/reference.md docs/guide.md
"""
import re
import sys


def normalize(prototype):
    prototype = re.sub(r"\bKAVRO_API\s+", "", prototype)
    prototype = re.sub(r"\s+", " ", prototype).strip()
    prototype = re.sub(r"\s*([(),;*])\s*", r"\1", prototype)
    return prototype


def header_exports(text):
    """name -> (prototype, doc comment or None, parameter names)"""
    out = {}
    pattern = re.compile(r"(/\*\*(?:(?!\*/).)*\*/\s*)?(KAVRO_API\s[^;{]*?\b(KAVRO_\w+)\s*\(([^)]*)\)\s*;)", re.S)
    for m in pattern.finditer(text):
        comment, prototype, name, params = m.group(1), m.group(2), m.group(3), m.group(4)
        names = []
        for p in params.split(","):
            p = p.strip()
            if p in ("void", "...", ""):
                continue
            names.append(re.findall(r"\w+", p)[-1])
        out[name] = (normalize(prototype), comment, names)
    return out


def reference_entries(text):
    """name -> prototype of its ```c block"""
    out = {}
    for m in re.finditer(r"^### (KAVRO_\w+)\s*\n+```c\n(.*?)```", text, re.S | re.M):
        out[m.group(1)] = normalize(m.group(2))
    return out


def notification_rows(text, row_pattern):
    return sorted(set(re.findall(row_pattern, text, re.M)))


def main():
    header_path, reference_path, guide_path = sys.argv[1:4]
    header = open(header_path, encoding="utf-8").read()
    reference = open(reference_path, encoding="utf-8").read()
    guide = open(guide_path, encoding="utf-8").read()
    problems = []

    exports = header_exports(header)
    entries = reference_entries(reference)
    if not exports:
        problems.append(f"no KAVRO_API declaration found in {header_path}")
    for name in sorted(set(exports) - set(entries)):
        problems.append(f"{name}: declared in the header, no '### {name}' entry with a prototype in {reference_path}")
    for name in sorted(set(entries) - set(exports)):
        problems.append(f"{name}: described in {reference_path}, not declared in the header")
    for name in sorted(set(exports) & set(entries)):
        if exports[name][0] != entries[name]:
            problems.append(f"{name}: prototypes differ\n  header:    {exports[name][0]}\n  reference: {entries[name]}")

    for name, (prototype, comment, params) in sorted(exports.items()):
        if comment is None:
            problems.append(f"{name}: no /** doc comment */ right before its declaration")
            continue
        documented = re.findall(r"@param\s+(\w+)", comment)
        if documented != params:
            problems.append(f"{name}: @param names {documented} are not the parameters {params}")
        for p in params:
            if len(p) == 1 and p != "h":
                problems.append(f"{name}: parameter '{p}' needs a name that says what it is")
        returns_void = prototype.startswith("void")
        if not returns_void and "@return" not in comment:
            problems.append(f"{name}: no @return")
        for word in ("Threads:", "Never"):
            if word not in comment:
                problems.append(f"{name}: the comment does not say '{word}'")

    # Notification codes: "code argument" pairs of the header's table and of the guide's table.
    header_rows = notification_rows(header, r"^ \* ([1-9])\s{3,}(\d|bit mask|alarm value)\s{2,}\S")
    guide_rows = notification_rows(guide, r"^\| ([1-9]) \| (\d|bit mask|alarm value) \|")
    if not header_rows:
        problems.append("no notification table in the header")
    if header_rows != guide_rows:
        problems.append(f"notification codes differ\n  header: {header_rows}\n  guide:  {guide_rows}")

    if problems:
        print("\n".join(problems))
        return 1
    print(f"{len(exports)} exports documented alike in the header and the reference; "
          f"{len(header_rows)} notification codes as in the guide")
    return 0


if __name__ == "__main__":
    sys.exit(main())
