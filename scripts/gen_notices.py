#!/usr/bin/env python3
"""Compiles the licence notices of every component the program links or ships:
the Debian packages' copyright files and the page's npm packages, into a C++
source holding one text. Usage: gen_notices.py OUT.cpp FRONTEND_DIR"""
import json
import os
import subprocess
import sys

# Runtime libraries of the program and its helpers, by Debian package.
DEBIAN_PACKAGES = [
    ("SQLite", "libsqlite3-0"),
    ("RE2", "libre2-9"),
    ("ICU", "libicu72"),
    ("{fmt}", "libfmt9"),
    ("OpenSSL", "libssl3"),
    ("libcurl", "libcurl4"),
    ("cpp-httplib", "libcpp-httplib0.11"),
    ("libzip", "libzip4"),
    ("zlib", "zlib1g"),
    ("libqrencode", "libqrencode4"),
    ("libpng", "libpng16-16"),
    ("GLib", "libglib2.0-0"),
    ("GTK 3", "libgtk-3-0"),
    ("WebKitGTK", "libwebkit2gtk-4.1-0"),
    ("Ayatana AppIndicator", "libayatana-appindicator3-1"),
    ("libsodium", "libsodium23"),
    ("Tesseract", "libtesseract5"),
    ("Tesseract English data", "tesseract-ocr-eng"),
    ("Leptonica", "liblept5"),
    ("ZXing-C++", "libzxing2"),
    ("libheif", "libheif1"),
    ("libexif", "libexif12"),
    ("cmark-gfm", "libcmark-gfm0.29.0.gfm.6"),
    ("JSON for Modern C++", "nlohmann-json3-dev"),
]

APACHE = "Apache License, Version 2.0: https://www.apache.org/licenses/LICENSE-2.0"
CC_BY = "Creative Commons Attribution 4.0 International: https://creativecommons.org/licenses/by/4.0/"

# What the acknowledgements name beyond the packages above: the models and the
# speech library downloaded or run at run time, our own engine, and the
# kernel interface.
OTHERS = [
    ("Parakeet TDT 0.6B v3 (NVIDIA, CC-BY-4.0)", CC_BY),
    ("pyannote speaker-diarization-community-1 (pyannote, converted by FluidInference, CC-BY-4.0)", CC_BY),
    ("FluidAudio (FluidInference, Apache-2.0)", APACHE),
    ("Gemma 4 (Google DeepMind, Apache-2.0)", APACHE),
    ("Qwen 3.5 (Alibaba Cloud, Apache-2.0)", APACHE),
    ("pn-llm inference engine (Pellinor)", "Written for Pellinor and part of it; it carries no licence of its own."),
    ("Linux inotify (the Linux kernel authors, GPL-2.0 WITH Linux-syscall-note)",
     "Used only through the system call interface, which the Linux-syscall-note leaves outside the GPL; "
     "no kernel code is part of Pellinor. GNU General Public License, version 2: "
     "https://www.gnu.org/licenses/old-licenses/gpl-2.0.html"),
]


def section(name, text):
    return "=" * 72 + "\n" + name + "\n" + "-" * 40 + "\n\n" + text.strip() + "\n\n"


def debian_version(pkg):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def npm_packages(frontend):
    lock_path = os.path.join(frontend, "package-lock.json")
    try:
        lock = json.load(open(lock_path))
    except OSError:
        return []
    out = []
    for path, meta in sorted(lock.get("packages", {}).items()):
        if not path or meta.get("dev") or meta.get("devOptional"):
            continue
        folder = os.path.join(frontend, path)
        text = ""
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                if name.upper().startswith(("LICENSE", "LICENCE", "COPYING")):
                    text = open(os.path.join(folder, name), errors="replace").read()
                    break
        if not text:
            text = "Licence: " + str(meta.get("license", "see the package"))
        out.append((path.split("node_modules/")[-1] + " " + meta.get("version", ""), text))
    return out


def main(out, frontend):
    parts = ["Pellinor: licences of the software it uses\n\n"]
    for name, pkg in DEBIAN_PACKAGES:
        path = f"/usr/share/doc/{pkg}/copyright"
        if not os.path.exists(path):
            continue
        parts.append(section(f"{name} {debian_version(pkg)}".strip(), open(path, errors="replace").read()))
    for name, text in npm_packages(frontend):
        parts.append(section(name, text))
    for name, text in OTHERS:
        parts.append(section(name, text))
    data = "".join(parts).encode("utf-8")
    body = ",".join(str(b) for b in data)
    src = (
        '#include "services/diagnostics/credits_service.h"\n\nnamespace pellinor::services {\nnamespace {\n'
        f"const unsigned char kNotices[] = {{{body},0}};\n}}  // namespace\n\n"
        f"std::string_view LicenceNotices() {{ return std::string_view(reinterpret_cast<const char*>(kNotices), {len(data)}); }}\n\n"
        "}  // namespace pellinor::services\n"
    )
    tmp = out + ".tmp"
    open(tmp, "w").write(src)
    os.replace(tmp, out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
