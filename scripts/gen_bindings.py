#!/usr/bin/env python3
"""Generates both sides of the page's contract from three tables in src/app:

  bindings.table  the methods the page may call: the bridge registration (C++)
                  and the page's typed wrappers (TypeScript); refuses duplicate ids
  records.table   the records the services send: the page's record types and the
                  list a C++ test compares with each record's serialisation
  events.table    the events sent to the page: C++ name constants (for the
                  contract module, so the services below app use them too),
                  the registrations, and the page's map of names to payload types

Every capitalised type name a table uses must be a record or alias of
records.table, so a record renamed or dropped on one side fails the build.

Binding lines:  Type.Method(arg: TsType, ...) => TsType [@field]
Blank lines and lines starting with # are ignored. "@field" names the
Services field that serves a method the page knows under Type (default: the
field named after Type). The other tables describe their own lines.
"""
import argparse
import os
import re
import sys

PACKAGE = "pellinor/services"
LINE = re.compile(r"^(\w+)\.(\w+)\((.*)\)\s*=>\s*(.+)$")
PRIMITIVES = {"string", "number", "boolean", "null", "unknown", "void", "undefined"}
GENERICS = {"Record", "Array", "Promise", "Partial"}
RECORD = re.compile(r"^(\w+)\s*=\s*(-|[\w:]+)(?:\s+via\s+([\w:]+))?$")
FIELD = re.compile(r"^(\w+)(\??):\s*(.+)$")
ALIAS = re.compile(r"^type\s+(\w+)\s*=\s*(.+)$")
EVENT = re.compile(r"^([\w-]+:[\w-]+)\s+(-|\w+)(\s+registered)?\s*=>\s*(.+)$")


def fnv1a32(text):
    h = 2166136261
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def type_names(t):
    """The capitalised names a TypeScript type refers to, string literals left out."""
    bare = re.sub(r"'[^']*'", "", t)
    return {w for w in re.findall(r"[A-Za-z_]\w*", bare) if w[0].isupper() and w not in GENERICS}


def ts_type(t):
    t = t.strip()

    def repl(m):
        word = m.group(0)
        if word in PRIMITIVES or word in GENERICS:
            return word
        return "T." + word if word[0].isupper() else word

    return re.sub(r"[A-Za-z_]\w*", repl, t)


def split_top(s, sep):
    parts, depth, cur = [], 0, ""
    for ch in s:
        if ch in "<[{(":
            depth += 1
        elif ch in ">]})":
            depth -= 1
        if ch == sep and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return parts


def split_args(s):
    out = []
    for a in split_top(s, ","):
        name, _, typ = a.partition(":")
        out.append((name.strip(), typ.strip()))
    return out


def lines(path):
    for n, raw in enumerate(open(path, encoding="utf-8"), 1):
        yield n, raw.rstrip("\n")


def parse_bindings(path):
    methods, seen = [], {}
    for n, raw in lines(path):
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


class Records:
    """records.table: records (name, C++ type, serialiser, fields) and aliases in
    table order, with the // comments that precede each."""

    def __init__(self, path):
        self.path = path
        self.items = []  # ("record", dict) | ("alias", dict) | ("comment", [lines])
        self.defined = {}
        pending, rec = [], None
        for n, raw in lines(path):
            line = raw.strip()
            if line.startswith("#"):
                continue
            if not line:
                if pending:
                    self.items.append(("comment", pending))
                    pending = []
                rec = None
                continue
            if line.startswith("//"):
                pending.append(line)
                continue
            if raw.startswith((" ", "\t")):
                m = FIELD.match(line)
                if not rec or not m:
                    sys.exit(f"{path}:{n}: cannot read {line!r}")
                key, opt, typ = m.groups()
                if any(f["key"] == key for f in rec["fields"]):
                    sys.exit(f"{path}:{n}: {rec['name']} has {key!r} twice")
                rec["fields"].append({"key": key, "optional": opt == "?", "type": typ.strip(),
                                      "doc": pending, "line": n})
                pending = []
                continue
            m, a = RECORD.match(line), ALIAS.match(line)
            if m:
                name, cpp, via = m.groups()
                rec = {"name": name, "cpp": None if cpp == "-" else cpp, "via": via, "fields": [],
                       "doc": pending, "line": n}
                item = ("record", rec)
            elif a:
                rec = None
                item = ("alias", {"name": a.group(1), "type": a.group(2).strip(), "doc": pending, "line": n})
            else:
                sys.exit(f"{path}:{n}: cannot read {line!r}")
            pending = []
            name = item[1]["name"]
            if name in self.defined:
                sys.exit(f"{path}:{n}: {name} is defined twice")
            self.defined[name] = item
            self.items.append(item)
        for kind, item in self.items:
            if kind == "record" and not item["fields"]:
                sys.exit(f"{path}:{item['line']}: {item['name']} has no fields")
        for kind, item in self.items:
            types = [f["type"] for f in item["fields"]] if kind == "record" else [item["type"]] if kind == "alias" else []
            for t in types:
                self.require(t, f"{path}:{item['line']}")

    def require(self, t, where):
        for name in sorted(type_names(t)):
            if name not in self.defined:
                sys.exit(f"{where}: {name} is not a record or alias of {self.path}")

    def records(self):
        return [item for kind, item in self.items if kind == "record"]

    def kinds(self, t, seen=()):
        """The JSON kinds a value of TypeScript type t may have: s string,
        n number, b boolean, a array, o object, z null, * any."""
        out = set()
        for part in split_top(t, "|"):
            p = part.strip()
            if p == "null":
                out.add("z")
            elif p == "unknown":
                out.add("*")
            elif p == "string" or p.startswith("'"):
                out.add("s")
            elif p == "number":
                out.add("n")
            elif p == "boolean":
                out.add("b")
            elif p.endswith("[]") or p.startswith("Array<"):
                out.add("a")
            elif p.startswith(("Record<", "Partial<", "{")):
                out.add("o")
            elif p in self.defined and self.defined[p][0] == "alias" and p not in seen:
                out |= set(self.kinds(self.defined[p][1]["type"], seen + (p,)))
            elif p in self.defined:
                out.add("o")
            else:
                sys.exit(f"{self.path}: cannot tell the JSON kind of {p!r}")
        return "*" if "*" in out else "".join(sorted(out))


def parse_events(path, records):
    events = []
    for n, raw in lines(path):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = EVENT.match(line)
        if not m:
            sys.exit(f"{path}:{n}: cannot read {line!r}")
        name, sent, registered, page = m.groups()
        if any(e["name"] == name for e in events):
            sys.exit(f"{path}:{n}: {name} is listed twice")
        if registered and sent == "-":
            sys.exit(f"{path}:{n}: {name} is registered without a payload type")
        records.require(page, f"{path}:{n}")
        ident = "k" + "".join(w[:1].upper() + w[1:] for w in re.split(r"[:-]", name))
        events.append({"name": name, "sent": None if sent == "-" else sent, "registered": bool(registered),
                       "page": page.strip(), "ident": ident})
    return events


def write(path, text):
    try:
        if open(path, encoding="utf-8").read() == text:
            return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def header(table, comment="//"):
    return f"{comment} Generated from src/app/{table} by scripts/gen_bindings.py. Do not edit."


def gen_cpp_bindings(methods):
    out = [
        header("bindings.table"),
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


def gen_cpp_records(records):
    checked = [r for r in records.records() if r["cpp"]]
    out = [
        header("records.table"),
        "#pragma once",
        "",
        "#include <string_view>",
        "#include <vector>",
        "",
        '#include "base/json.h"',
        "",
        "namespace pellinor::app {",
        "",
        "// One key of a record as the page reads it; kinds are the JSON kinds its value",
        "// may have (s string, n number, b boolean, a array, o object, z null, * any).",
        "struct PageField {",
        "  std::string_view key;",
        "  bool optional;",
        "  std::string_view kinds;",
        "};",
        "",
        "// A record the page reads, with a default C++ one serialised as the bridge sends it.",
        "struct PageRecord {",
        "  std::string_view name;",
        "  std::vector<PageField> fields;",
        "  Json (*sample)();",
        "};",
        "",
        "// The includer declares every C++ record named here and its serialisation.",
        "inline std::vector<PageRecord> PageRecords() {",
        "  return {",
    ]
    for r in checked:
        fields = ", ".join(
            f'{{"{f["key"]}", {"true" if f["optional"] else "false"}, "{records.kinds(f["type"])}"}}'
            for f in r["fields"])
        value = f"{r['via']}({r['cpp']}{{}})" if r["via"] else f"{r['cpp']}{{}}"
        out.append(f'      {{"{r["name"]}", {{{fields}}}, [] {{ return Json({value}); }}}},')
    out += ["  };", "}", "", f"inline constexpr size_t kPageRecordCount = {len(checked)};", "",
            "}  // namespace pellinor::app", ""]
    return "\n".join(out)


def gen_cpp_event_names(events):
    out = [
        header("events.table"),
        "#pragma once",
        "",
        "namespace pellinor::contract::events {",
        "",
    ]
    for e in events:
        out.append(f'inline constexpr char {e["ident"]}[] = "{e["name"]}";')
        if e["sent"]:
            out.append(f'inline constexpr char {e["ident"]}Type[] = "{e["sent"]}";')
    out += ["", "}  // namespace pellinor::contract::events", ""]
    return "\n".join(out)


def gen_cpp_events(events):
    out = [
        header("events.table"),
        "#pragma once",
        "",
        '#include "contract/events.h"',
        "",
        "namespace pellinor::app::events {",
        "",
    ]
    for e in events:
        out.append(f'using contract::events::{e["ident"]};')
        if e["sent"]:
            out.append(f'using contract::events::{e["ident"]}Type;')
    out += [
        "",
        "struct Registration {",
        "  const char* name;",
        "  const char* payload_type;",
        "};",
        "",
        "// The events bound to one payload type before the program starts.",
        "inline constexpr Registration kRegistered[] = {",
    ]
    for e in events:
        if e["registered"]:
            out.append(f'    {{{e["ident"]}, {e["ident"]}Type}},')
    out += ["};", "", "}  // namespace pellinor::app::events", ""]
    return "\n".join(out)


def gen_ts_services(methods):
    out = [
        header("bindings.table"),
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


def gen_ts_types(records):
    out = [header("records.table"), "// The records the services send, as the page reads them.", ""]
    for kind, item in records.items:
        if kind == "comment":
            out += item + [""]
            continue
        out += item["doc"]
        if kind == "alias":
            out += [f"export type {item['name']} = {item['type']};", ""]
            continue
        out.append(f"export interface {item['name']} {{")
        for f in item["fields"]:
            out += ["  " + d for d in f["doc"]]
            out.append(f"  {f['key']}{'?' if f['optional'] else ''}: {f['type']};")
        out += ["}", ""]
    return "\n".join(out)


def gen_ts_events(events):
    out = [
        header("events.table"),
        "import type * as T from './types';",
        "",
        "// The program's events the page listens to, each with its payload as it comes",
        "// off the event stream.",
        "export interface PageEvents {",
    ]
    out += [f"  '{e['name']}': {ts_type(e['page'])};" for e in events]
    out += ["}", "", "export type PageEvent = keyof PageEvents;", ""]
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bindings", required=True)
    p.add_argument("--records", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--cpp-dir", help="writes bindings_gen.h, records_gen.h and events_gen.h here")
    p.add_argument("--names-dir", help="writes events_gen.h of the contract module here")
    p.add_argument("--ts-dir", help="writes services.gen.ts, types.gen.ts and events.gen.ts here")
    a = p.parse_args()
    records = Records(a.records)
    methods = parse_bindings(a.bindings)
    for typ, method, args, ret, _, _ in methods:
        for t in [ret] + [t for _, t in args]:
            records.require(t, f"{a.bindings}: {typ}.{method}")
    events = parse_events(a.events, records)
    if a.cpp_dir:
        write(os.path.join(a.cpp_dir, "bindings_gen.h"), gen_cpp_bindings(methods))
        write(os.path.join(a.cpp_dir, "records_gen.h"), gen_cpp_records(records))
        write(os.path.join(a.cpp_dir, "events_gen.h"), gen_cpp_events(events))
    if a.names_dir:
        write(os.path.join(a.names_dir, "events_gen.h"), gen_cpp_event_names(events))
    if a.ts_dir:
        write(os.path.join(a.ts_dir, "services.gen.ts"), gen_ts_services(methods))
        write(os.path.join(a.ts_dir, "types.gen.ts"), gen_ts_types(records))
        write(os.path.join(a.ts_dir, "events.gen.ts"), gen_ts_events(events))


if __name__ == "__main__":
    main()
