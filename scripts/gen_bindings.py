#!/usr/bin/env python3
"""Generates the bridge registration (C++) and the page's wrappers (TypeScript)
from the one binding table, and refuses duplicate method ids.

Table lines:  Type.Method(arg: TsType, ...) => TsType [@field]
Blank lines and lines starting with # are ignored. "@field" names the
Services field that serves a method the page knows under Type (default: the
field named after Type). Capitalised TypeScript type
names refer to the page's record types in frontend/src/bridge/types.ts.
"""
import re
import sys

PACKAGE = "pellinor/services"
LINE = re.compile(r"^(\w+)\.(\w+)\((.*)\)\s*=>\s*(.+)$")
PRIMITIVES = {"string", "number", "boolean", "null", "unknown", "void", "undefined"}


def fnv1a32(text):
    h = 2166136261
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def ts_type(t):
    t = t.strip()

    def repl(m):
        word = m.group(0)
        if word in PRIMITIVES or word in ("Record", "Array", "Promise"):
            return word
        return "T." + word if word[0].isupper() else word

    return re.sub(r"[A-Za-z_]\w*", repl, t)


def split_args(s):
    args, depth, cur = [], 0, ""
    for ch in s:
        if ch in "<[{(":
            depth += 1
        elif ch in ">]})":
            depth -= 1
        if ch == "," and depth == 0:
            args.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        args.append(cur)
    out = []
    for a in args:
        name, _, typ = a.partition(":")
        out.append((name.strip(), typ.strip()))
    return out


def parse(path):
    methods, seen = [], {}
    for n, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = LINE.match(line)
        if not m:
            sys.exit(f"{path}:{n}: cannot read {line!r}")
        typ, method, args, ret = m.groups()
        field = None
        if " @" in ret:
            ret, _, field = ret.rpartition(" @")
            field = field.strip()
        name = f"{PACKAGE}.{typ}.{method}"
        mid = fnv1a32(name)
        if mid in seen:
            sys.exit(f"{path}:{n}: id {mid} of {name} is also the id of {seen[mid]}")
        seen[mid] = name
        methods.append((typ, method, split_args(args), ret.strip(), mid, field or snake(typ)))
    return methods


def write(path, text):
    try:
        if open(path, encoding="utf-8").read() == text:
            return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def gen_cpp(methods):
    out = [
        "// Generated from src/app/bindings.table by scripts/gen_bindings.py. Do not edit.",
        "#pragma once",
        "",
        "#include <type_traits>",
        "",
        '#include "shell/bridge.h"',
        "",
        "namespace pellinor::app {",
        "",
        "// Binds every method of the table whose service exists in s (a null",
        "// service leaves its methods unbound, so calls to them fail as unknown).",
        "template <class Services>",
        "Result<> RegisterBindings(shell::Bridge& b, const Services& s) {",
    ]
    for typ, method, _, _, _, field in methods:
        out.append(
            f'  if (auto r = shell::BindMethod(b, "{typ}", "{method}", s.{field}, '
            f"&std::remove_cvref_t<decltype(*s.{field})>::{method}); !r) return r;"
        )
    out += ["  return {};", "}", "", f"inline constexpr size_t kBoundMethodCount = {len(methods)};", "",
            "}  // namespace pellinor::app", ""]
    return "\n".join(out)


def gen_ts(methods):
    out = [
        "// Generated from src/app/bindings.table by scripts/gen_bindings.py. Do not edit.",
        "import { call } from './runtime';",
        "import type * as T from './types';",
        "",
        "// Every bound method with its id, for the id check.",
        "export const METHOD_IDS: Record<string, number> = {",
    ]
    for typ, method, _, _, mid, _ in methods:
        out.append(f"  '{PACKAGE}.{typ}.{method}': {mid},")
    out += ["};", ""]
    by_type = {}
    for m in methods:
        by_type.setdefault(m[0], []).append(m)
    uses_t = False
    for typ, ms in by_type.items():
        out.append(f"export const {typ} = {{")
        for _, method, args, ret, mid, _ in ms:
            params = ", ".join(f"{n}: {ts_type(t)}" for n, t in args)
            names = ", ".join(n for n, _ in args)
            rt = ts_type(ret)
            uses_t = uses_t or "T." in rt or any("T." in ts_type(t) for _, t in args)
            out.append(f"  {method}: ({params}): Promise<{rt}> => call<{rt}>({mid}, [{names}]),")
        out += ["};", ""]
    text = "\n".join(out)
    if not uses_t:
        text = text.replace("import type * as T from './types';\n", "")
    return text


def main():
    table, cpp_out, ts_out = sys.argv[1], sys.argv[2], sys.argv[3]
    methods = parse(table)
    if cpp_out != "-":
        write(cpp_out, gen_cpp(methods))
    if ts_out != "-":
        write(ts_out, gen_ts(methods))


if __name__ == "__main__":
    main()
