#!/usr/bin/env python3
"""Fails when a module of src/ depends on a module above it, or when the
README's Layout section does not name a module of src/.

Both kinds of dependency count: the libraries a module's CMakeLists.txt links
(DEPS of pellinor_module / pellinor_library) and the headers its sources
include ("other/x.h", "services/room/x.h"), since every module sees every
header through src/. Each folder of src/ is a module, except the folders in
ROOMS, whose subfolders are the modules (src/services/vault is the module
services/vault, linked as pellinor_services_vault).
Usage: check_layers.py SOURCE_DIR
"""
import pathlib
import re
import sys

ROOMS = ("services",)

# Lower numbers sit lower. A module may use its own layer and the layers below.
# The shell's interface (events, dialogs, the transport) and the contract's
# names of the events the page is sent are what services speak through, so
# they sit below them; the service rooms are stacked so that a room
# uses only the rooms before it; the GTK window and the program's wiring in app
# sit above everything.
LAYERS = {
    "base": 0,
    "fswatch": 1, "vault": 1, "index": 1, "config": 1, "slidelines": 1, "links": 1,
    "transcript": 1, "reel": 1, "summary": 1, "share": 1, "http": 1,
    "stderrtail": 2, "helper": 2, "audio": 2, "screen": 2, "llm": 2, "vision": 2, "text": 2,
    "httpserve": 2, "crypto": 2, "relay": 2, "support": 2, "stats": 2, "updater": 2, "picture": 2,
    "contract": 3, "shell": 3,
    "services/diagnostics": 4, "mcpserver": 4,
    "services/program": 5,
    "services/vault": 6,
    "services/meeting": 7,
    "services/summaries": 8,
    "app": 9, "shell_gtk": 9,
}

DECL = re.compile(r"pellinor_(?:module|library)\(\s*(\w+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+(?:/[a-z_]+)*)/[^"/]+"', re.M)
LAYOUT = re.compile(r"^## Layout\n(.*?)(?=^## |\Z)", re.M | re.S)


def modules(src: pathlib.Path) -> dict:
    """Module name -> folder."""
    found = {}
    for top in sorted(p for p in src.iterdir() if p.is_dir()):
        if top.name in ROOMS:
            for room in sorted(p for p in top.iterdir() if p.is_dir()):
                found[f"{top.name}/{room.name}"] = room
        else:
            found[top.name] = top
    return found


def module_of_target(name: str) -> str:
    for top in ROOMS:
        if name.startswith(top + "_"):
            return f"{top}/{name[len(top) + 1:]}"
    return name


def module_of_include(folder: str) -> str:
    parts = folder.split("/")
    return "/".join(parts[:2]) if parts[0] in ROOMS else parts[0]


def cmake_edges(src: pathlib.Path, found: dict):
    for folder in found.values():
        cml = folder / "CMakeLists.txt"
        if not cml.exists():
            continue
        text = re.sub(r"#.*", "", cml.read_text())
        for name, body in DECL.findall(text):
            deps = re.search(r"\bDEPS\b(.*?)(?:\b(?:SOURCES|TEST_DEPS|LABELS)\b|$)", body, re.S)
            for dep in (deps.group(1).split() if deps else []):
                if dep.startswith("pellinor_"):
                    yield cml, module_of_target(name), module_of_target(dep[len("pellinor_"):])


def include_edges(src: pathlib.Path, found: dict):
    for module, folder in found.items():
        for f in sorted(folder.rglob("*")):
            if f.suffix not in (".h", ".cpp") or f.name.endswith("_test.cpp") or "testing" in f.parts:
                continue
            owner = "shell_gtk" if f.name.startswith("gtk_shell") else module
            for used in INCLUDE.findall(f.read_text(errors="replace")):
                used = module_of_include(used)
                if used in found:
                    yield f, owner, used


def unnamed_in_readme(root: pathlib.Path, found: dict):
    readme = root / "README.md"
    layout = LAYOUT.search(readme.read_text()) if readme.exists() else None
    text = layout.group(1) if layout else ""
    return [m for m in found if f"`{m}`" not in text]


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    src = root / "src"
    found = modules(src)
    problems = []
    for module in found:
        if module not in LAYERS:
            problems.append(f"src/{module}: no layer given in {pathlib.Path(__file__).name}")
    for module in unnamed_in_readme(root, found):
        problems.append(f"src/{module}: not named (as `{module}`) in the Layout section of README.md")
    edges = list(cmake_edges(src, found)) + list(include_edges(src, found))
    for where, user, used in edges:
        if user in LAYERS and used in LAYERS and LAYERS[used] > LAYERS[user]:
            problems.append(f"{where.relative_to(root)}: {user} (layer {LAYERS[user]}) "
                            f"uses {used} (layer {LAYERS[used]})")
    for p in problems:
        print(p)
    print(f"{len(found)} modules, {len(edges)} dependencies checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
