#!/usr/bin/env python3
"""Turns projecttmpl/ into a C++ source: the prompt templates by name and the
list of every shipped version's digest.

The build fails when a template's text is not in projecttmpl/shipped.txt: a
changed template must be listed, or copies of it that users never touched would
be taken for edited ones once the next version ships.
Usage: embed_templates.py TEMPLATE_DIR OUT
"""
import hashlib
import os
import sys

NAMES = ["CONFIG.md", "ENGINE.md", "PROMPT.md"]


def digest_line(name, text):
    return hashlib.sha256(text.rstrip(b" \t\r\n")).hexdigest() + "  " + name


def literal(data):
    # Raw strings would need a delimiter that the text never holds; bytes are plainer.
    return "{" + ",".join(str(b) for b in data) + (",0}" if data else "0}")


def main(src, out):
    listing = open(os.path.join(src, "shipped.txt"), "rb").read()
    lines = {l.strip() for l in listing.decode().splitlines() if not l.strip().startswith("#")}
    code = [
        '#include "services/vault/project_templates.h"',
        "",
        "namespace pellinor::services {",
        "namespace {",
    ]
    for i, name in enumerate(NAMES):
        data = open(os.path.join(src, name), "rb").read()
        if digest_line(name, data) not in lines:
            sys.exit(f"{name} is not in {src}/shipped.txt; add the line:\n{digest_line(name, data)}")
        code.append(f"const unsigned char kTemplate{i}[] = {literal(data)};")
    code.append(f"const unsigned char kShipped[] = {literal(listing)};")
    code += ["}  // namespace", "", "const std::map<std::string, std::string_view>& EmbeddedTemplates() {",
             "  static const std::map<std::string, std::string_view> table = {"]
    for i, name in enumerate(NAMES):
        size = os.path.getsize(os.path.join(src, name))
        code.append(f'      {{"{name}", std::string_view(reinterpret_cast<const char*>(kTemplate{i}), {size})}},')
    code += ["  };", "  return table;", "}", "",
             "std::string_view ShippedTemplateList() {",
             f"  return std::string_view(reinterpret_cast<const char*>(kShipped), {len(listing)});",
             "}", "", "}  // namespace pellinor::services", ""]
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(code))
    os.replace(tmp, out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
