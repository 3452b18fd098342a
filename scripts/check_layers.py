#!/usr/bin/env python3
"""Fails when a module of src/ depends on a module above it.

Both kinds of dependency count: the libraries a module's CMakeLists.txt links
(DEPS of pellinor_module / pellinor_library) and the headers its sources
include ("other/x.h"), since every module sees every header through src/.
Usage: check_layers.py SOURCE_DIR
"""
import pathlib
import re
import sys

# Lower numbers sit lower. A module may use its own layer and the layers below.
# The shell's interface (events, dialogs, the transport) is what services speak
# through, so it sits below them; the GTK window and the program's wiring in
# app sit above everything.
LAYERS = {
    "base": 0,
    "fswatch": 1, "vault": 1, "index": 1, "config": 1, "slidelines": 1, "links": 1,
    "transcript": 1, "reel": 1, "summary": 1, "share": 1,
    "stderrtail": 2, "helper": 2, "audio": 2, "screen": 2, "llm": 2, "vision": 2, "text": 2,
    "httpserve": 2, "crypto": 2, "relay": 2, "support": 2, "stats": 2, "updater": 2, "picture": 2,
    "shell": 3,
    "services": 4, "mcpserver": 4,
    "app": 5, "shell_gtk": 5,
}

DECL = re.compile(r"pellinor_(?:module|library)\(\s*(\w+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def cmake_edges(src: pathlib.Path):
    for cml in sorted(src.glob("*/CMakeLists.txt")):
        text = re.sub(r"#.*", "", cml.read_text())
        for name, body in DECL.findall(text):
            deps = re.search(r"\bDEPS\b(.*?)(?:\b(?:SOURCES|TEST_DEPS|LABELS)\b|$)", body, re.S)
            for dep in (deps.group(1).split() if deps else []):
                if dep.startswith("pellinor_"):
                    yield cml, name, dep[len("pellinor_"):]


def include_edges(src: pathlib.Path):
    for module in sorted(p for p in src.iterdir() if p.is_dir()):
        for f in sorted(module.rglob("*")):
            if f.suffix not in (".h", ".cpp") or f.name.endswith("_test.cpp") or "testing" in f.parts:
                continue
            owner = "shell_gtk" if f.name.startswith("gtk_shell") else module.name
            for used in INCLUDE.findall(f.read_text(errors="replace")):
                if (src / used).is_dir():
                    yield f, owner, used


def main() -> int:
    src = pathlib.Path(sys.argv[1]) / "src"
    problems = []
    for module in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if module not in LAYERS:
            problems.append(f"src/{module}: no layer given in {pathlib.Path(__file__).name}")
    edges = list(cmake_edges(src)) + list(include_edges(src))
    for where, user, used in edges:
        if user in LAYERS and used in LAYERS and LAYERS[used] > LAYERS[user]:
            problems.append(f"{where.relative_to(src.parent)}: {user} (layer {LAYERS[user]}) "
                            f"uses {used} (layer {LAYERS[used]})")
    for p in problems:
        print(p)
    print(f"{len(edges)} dependencies checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
