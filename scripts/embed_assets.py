#!/usr/bin/env python3
"""Turns the built page folder into a C++ source with one table of files.

Text files also get a gzip copy made here, once, so the program never
compresses a file per request.
"""
import gzip
import os
import sys

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".woff2": "font/woff2",
    ".txt": "text/plain; charset=utf-8",
    ".ico": "image/x-icon",
}

# Already compressed formats gain nothing from gzip.
COMPRESSIBLE = {".html", ".js", ".css", ".json", ".svg", ".txt", ".ico"}


def gzipped(ext, data):
    """The gzip copy, or None when it would not be smaller. mtime 0 keeps builds reproducible."""
    if ext not in COMPRESSIBLE or not data:
        return None
    packed = gzip.compress(data, compresslevel=9, mtime=0)
    return packed if len(packed) < len(data) else None


def array(name, data):
    body = ",".join(str(b) for b in data)
    return f"const unsigned char {name}[] = {{{body}{',' if data else ''}0}};"


def main(dist, out):
    files = []
    for root, _, names in os.walk(dist):
        for name in sorted(names):
            full = os.path.join(root, name)
            rel = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
            files.append((rel, full))
    files.sort()
    lines = [
        '#include "webassets/webassets.h"',
        "",
        "namespace pellinor::webassets {",
        "namespace {",
    ]
    packed = []
    for i, (rel, full) in enumerate(files):
        data = open(full, "rb").read()
        lines.append(array(f"kFile{i}", data))
        gz = gzipped(os.path.splitext(rel)[1].lower(), data)
        if gz is not None:
            lines.append(array(f"kGzip{i}", gz))
        packed.append(gz)
    lines += ["}  // namespace", "", "const shell::AssetTable& Page() {", "  static const shell::AssetTable table = {"]
    for i, (rel, full) in enumerate(files):
        ext = os.path.splitext(rel)[1].lower()
        ctype = TYPES.get(ext, "application/octet-stream")
        size = os.path.getsize(full)
        view = f"std::string_view(reinterpret_cast<const char*>(kFile{i}), {size})"
        gz = packed[i]
        gz_view = "{}" if gz is None else f"std::string_view(reinterpret_cast<const char*>(kGzip{i}), {len(gz)})"
        lines.append(f'      {{"{rel}", shell::Asset{{"{ctype}", {view}, {gz_view}}}}},')
    lines += ["  };", "  return table;", "}", "", "}  // namespace pellinor::webassets", ""]
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines))
    os.replace(tmp, out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
