#!/usr/bin/env python3
"""Fails when a fact that has one owner in the C++ sources is spelled again
outside it: a string literal in code (comments and tests aside) that holds a
message, a file name or a folder name its owner defines, or an event name of
src/app/events.table, whose generated constants are the names' one owner.
Spelling one again lets the copies drift apart unnoticed.
Usage: check_owned_facts.py SOURCE_DIR
"""
import pathlib
import re
import sys

# (text, how a literal matches it, the one file that may spell it)
FACTS = [
    ("no vault is open", "contains", "src/services/vault/vault_core.h"),
    (".ocr.json", "contains", "src/reel/reel.h"),
    ("index.sqlite", "contains", "src/vault/paths.h"),
    (".pellinor", "equals", "src/vault/paths.h"),
    ("reel", "equals", "src/vault/paths.h"),
]

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def code_lines(text: str):
    """Each line with // comments and /* */ comments blanked out, literals kept."""
    out, in_block = [], False
    for line in text.splitlines():
        kept, i, quote = [], 0, False
        while i < len(line):
            if in_block:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                    continue
                in_block, i = False, end + 2
                continue
            c = line[i]
            if quote:
                kept.append(c)
                if c == "\\" and i + 1 < len(line):
                    kept.append(line[i + 1])
                    i += 1
                elif c == '"':
                    quote = False
            elif line.startswith("//", i):
                break
            elif line.startswith("/*", i):
                in_block, i = True, i + 2
                continue
            else:
                kept.append(c)
                quote = c == '"' and not (i > 0 and line[i - 1] == "'")
            i += 1
        out.append("".join(kept))
    return out


def contains(literal: str, text: str) -> bool:
    """text in literal, as whole words where text begins or ends with one
    ("no vault is opened" is another message)."""
    head = r"(?<!\w)" if text[0].isalnum() else ""
    tail = r"(?!\w)" if text[-1].isalnum() else ""
    return re.search(head + re.escape(text) + tail, literal) is not None


def is_test(path: pathlib.Path) -> bool:
    # Tests and their fixtures spell the texts they assert.
    return "test" in path.stem or "testing" in path.parts or "tests" in path.parts


def event_names(root: pathlib.Path):
    names = []
    for line in (root / "src/app/events.table").read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            names.append(line.split()[0])
    return names


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    facts = FACTS + [(name, "equals", None) for name in event_names(root)]
    problems = []
    for folder in ("src", "helpers"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h") or is_test(path.relative_to(root)):
                continue
            rel = path.relative_to(root).as_posix()
            for number, line in enumerate(code_lines(path.read_text(errors="replace")), 1):
                for literal in LITERAL.findall(line):
                    for text, match, owner in facts:
                        hit = literal == text if match == "equals" else contains(literal, text)
                        if hit and rel != owner:
                            where = owner or "the constants generated from src/app/events.table"
                            problems.append(f'{rel}:{number}: "{literal}" is spelled again; '
                                            f"use the one in {where}")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
