// Plain pn-text: Markdown rendered with cmark-gfm into the styled blocks the
// reading view shows, into plain text, and copied as formatted text.
#include "base/text.h"

#include <cmark-gfm.h>
#include <cmark-gfm/cmark-gfm-extension_api.h>

#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/process.h"
#include "standin.h"

// Debian ships the extension library without its header.
extern "C" {
void cmark_gfm_core_extensions_ensure_registered(void);
uint16_t cmark_gfm_extensions_get_table_columns(cmark_node* node);
uint8_t* cmark_gfm_extensions_get_table_alignments(cmark_node* node);
int cmark_gfm_extensions_get_table_row_is_header(cmark_node* node);
bool cmark_gfm_extensions_get_tasklist_item_checked(cmark_node* node);
}

namespace pellinor::standin {

namespace {

struct Style {
  bool bold = false, italic = false, code = false, strike = false;
  std::optional<Json> link;
};

bool EndsWithPicture(std::string url) {
  url = ToLowerAscii(url.substr(0, url.find_first_of("?#")));
  for (const char* ext :
       {".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".heif", ".bmp", ".tif", ".tiff"}) {
    size_t n = strlen(ext);
    if (url.size() >= n && url.compare(url.size() - n, n, ext) == 0) return true;
  }
  return false;
}

Json LinkOf(const std::string& url) {
  std::string kind = "web";
  bool has_scheme = url.find("://") != std::string::npos || url.rfind("mailto:", 0) == 0;
  if (!has_scheme && EndsWithPicture(url))
    kind = "capture";
  else if (!has_scheme && url.size() > 3 && url.compare(url.size() - 3, 3, ".md") == 0)
    kind = "note";
  return {{"kind", kind}, {"target", url}};
}

Json Run(const std::string& text, const Style& s) {
  Json r = {{"t", text}};
  if (s.bold) r["bold"] = true;
  if (s.italic) r["italic"] = true;
  if (s.code) r["code"] = true;
  if (s.strike) r["strike"] = true;
  if (s.link) r["link"] = *s.link;
  return r;
}

// Text with [[wikilinks]] becomes plain runs and note links.
void TextRuns(const std::string& text, const Style& s, Json& runs) {
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("[[", at);
    size_t close = open == std::string::npos ? std::string::npos : text.find("]]", open + 2);
    if (open == std::string::npos || close == std::string::npos || s.link) {
      runs.push_back(Run(text.substr(at), s));
      return;
    }
    if (open > at) runs.push_back(Run(text.substr(at, open - at), s));
    std::string inner = text.substr(open + 2, close - open - 2);
    std::string target = inner.substr(0, inner.find('|'));
    std::string label =
        inner.find('|') == std::string::npos ? inner : inner.substr(inner.find('|') + 1);
    Style linked = s;
    linked.link = Json{{"kind", "note"}, {"target", target}};
    runs.push_back(Run(label, linked));
    at = close + 2;
  }
}

std::string TypeName(cmark_node* n) { return cmark_node_get_type_string(n); }

void Inlines(cmark_node* parent, Style s, Json& runs) {
  for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
    const char* lit = cmark_node_get_literal(n);
    std::string literal = lit ? lit : "";
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
        TextRuns(literal, s, runs);
        break;
      case CMARK_NODE_SOFTBREAK:
        runs.push_back(Run(" ", s));
        break;
      case CMARK_NODE_LINEBREAK:
        runs.push_back(Run("\n", s));
        break;
      case CMARK_NODE_CODE: {
        Style c = s;
        c.code = true;
        runs.push_back(Run(literal, c));
        break;
      }
      case CMARK_NODE_HTML_INLINE:
        // A comment is hidden, as a Markdown renderer hides it.
        if (!literal.starts_with("<!--")) runs.push_back(Run(literal, s));
        break;
      case CMARK_NODE_EMPH: {
        Style c = s;
        c.italic = true;
        Inlines(n, c, runs);
        break;
      }
      case CMARK_NODE_STRONG: {
        Style c = s;
        c.bold = true;
        Inlines(n, c, runs);
        break;
      }
      case CMARK_NODE_LINK: {
        Style c = s;
        c.link = LinkOf(cmark_node_get_url(n) ? cmark_node_get_url(n) : "");
        Inlines(n, c, runs);
        break;
      }
      case CMARK_NODE_IMAGE: {
        Style c = s;
        std::string url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        c.link = Json{{"kind", "capture"}, {"target", url}};
        Json alt = Json::array();
        Inlines(n, Style{}, alt);
        std::string text;
        for (const auto& r : alt) text += r["t"].get<std::string>();
        runs.push_back(Run(text, c));
        break;
      }
      default:
        if (TypeName(n) == "strikethrough") {
          Style c = s;
          c.strike = true;
          Inlines(n, c, runs);
        } else {
          Inlines(n, s, runs);
        }
    }
  }
}

// HTML without its comments; an unclosed comment runs to the end.
std::string WithoutComments(const std::string& html) {
  std::string out;
  size_t at = 0;
  while (at < html.size()) {
    size_t open = html.find("<!--", at);
    if (open == std::string::npos) break;
    out += html.substr(at, open - at);
    size_t close = html.find("-->", open + 4);
    at = close == std::string::npos ? html.size() : close + 3;
  }
  if (at < html.size()) out += html.substr(at);
  return out;
}

void Blocks(cmark_node* parent, int depth, Json& out, const char* para_kind);
void Block(cmark_node* n, int depth, Json& out, const char* para_kind);

void Table(cmark_node* table, Json& out) {
  uint16_t cols = cmark_gfm_extensions_get_table_columns(table);
  uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(table);
  for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
    Json block = {{"kind", "tr"}};
    if (cmark_gfm_extensions_get_table_row_is_header(row)) block["header"] = true;
    Json cells = Json::array();
    int i = 0;
    for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell), i++) {
      Json c = Json::object();
      char a = aligns && i < cols ? char(aligns[i]) : 0;
      if (a == 'l') c["align"] = "left";
      if (a == 'c') c["align"] = "center";
      if (a == 'r') c["align"] = "right";
      Json runs = Json::array();
      Inlines(cell, Style{}, runs);
      if (!runs.empty()) c["runs"] = runs;
      cells.push_back(c);
    }
    if (!cells.empty()) block["cells"] = cells;
    out.push_back(block);
  }
}

void List(cmark_node* list, int depth, Json& out) {
  bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
  int ordinal = cmark_node_get_list_start(list);
  for (cmark_node* item = cmark_node_first_child(list); item;
       item = cmark_node_next(item), ordinal++) {
    bool first = true;
    for (cmark_node* child = cmark_node_first_child(item); child; child = cmark_node_next(child)) {
      if (first && cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH) {
        Json block = {{"kind", ordered ? "oli" : "li"}};
        if (depth) block["depth"] = depth;
        if (ordered && ordinal) block["ordinal"] = ordinal;
        Json runs = Json::array();
        // The parser takes a task item's "[ ]" or "[x]" off its text; the
        // item shows it again as a ballot box.
        if (TypeName(item) == "tasklist")
          runs.push_back(
              Run(cmark_gfm_extensions_get_tasklist_item_checked(item) ? "\u2611 " : "\u2610 ",
                  Style{}));
        Inlines(child, Style{}, runs);
        if (!runs.empty()) block["runs"] = runs;
        out.push_back(block);
      } else {
        Block(child, depth + 1, out, "p");
      }
      first = false;
    }
  }
}

void Block(cmark_node* n, int depth, Json& out, const char* para_kind) {
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_HEADING: {
      Json block = {{"kind", "h" + std::to_string(cmark_node_get_heading_level(n))}};
      Json runs = Json::array();
      Inlines(n, Style{}, runs);
      if (!runs.empty()) block["runs"] = runs;
      out.push_back(block);
      break;
    }
    case CMARK_NODE_PARAGRAPH: {
      Json block = {{"kind", para_kind}};
      Json runs = Json::array();
      Inlines(n, Style{}, runs);
      if (!runs.empty()) block["runs"] = runs;
      out.push_back(block);
      break;
    }
    case CMARK_NODE_LIST:
      List(n, depth, out);
      break;
    case CMARK_NODE_BLOCK_QUOTE:
      Blocks(n, depth, out, "quote");
      break;
    case CMARK_NODE_CODE_BLOCK: {
      Json block = {{"kind", "code"}};
      std::string info = cmark_node_get_fence_info(n) ? cmark_node_get_fence_info(n) : "";
      std::string lang = info.substr(0, info.find_first_of(" \t"));
      if (!lang.empty()) block["lang"] = lang;
      std::string text = cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "";
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (!text.empty()) block["runs"] = Json::array({{{"t", text}}});
      out.push_back(block);
      break;
    }
    case CMARK_NODE_THEMATIC_BREAK:
      out.push_back({{"kind", "hr"}});
      break;
    case CMARK_NODE_HTML_BLOCK: {
      std::string text =
          WithoutComments(cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "");
      if (TrimSpace(text).empty()) break;
      out.push_back(
          {{"kind", "p"}, {"runs", Json::array({{{"t", std::string(TrimSpace(text))}}})}});
      break;
    }
    default:
      if (TypeName(n) == "table") Table(n, out);
  }
}

void Blocks(cmark_node* parent, int depth, Json& out, const char* para_kind) {
  if (!parent) return;
  for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n))
    Block(n, depth, out, para_kind);
}

struct Parsed {
  cmark_parser* parser = nullptr;
  cmark_node* doc = nullptr;
  ~Parsed() {
    if (doc) cmark_node_free(doc);
    if (parser) cmark_parser_free(parser);
  }
};

void Parse(const std::string& md, Parsed& p) {
  cmark_gfm_core_extensions_ensure_registered();
  p.parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(p.parser, ext);
  cmark_parser_feed(p.parser, md.data(), md.size());
  p.doc = cmark_parser_finish(p.parser);
}

std::string PlainOf(const Json& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    std::string kind = b["kind"].get<std::string>();
    std::string line;
    if (kind == "li") line = std::string(2 * size_t(JsonInt(b, "depth")), ' ') + "\u2022 ";
    if (kind == "oli")
      line = std::string(2 * size_t(JsonInt(b, "depth")), ' ') +
             std::to_string(JsonInt(b, "ordinal", 1)) + ". ";
    if (kind == "hr") line = "---";
    if (b.contains("runs"))
      for (const auto& r : b["runs"]) line += r["t"].get<std::string>();
    if (b.contains("cells")) {
      bool first = true;
      for (const auto& c : b["cells"]) {
        if (!first) line += "\t";
        first = false;
        if (c.contains("runs"))
          for (const auto& r : c["runs"]) line += r["t"].get<std::string>();
      }
    }
    if (!out.empty()) out += kind == "li" || kind == "oli" || kind == "tr" ? "\n" : "\n\n";
    out += line;
  }
  return out;
}

// Puts HTML on the clipboard: a file named by PELLINOR_STANDIN_CLIPBOARD, else
// wl-copy or xclip when a display is there.
Result<> ToClipboard(const std::string& html) {
  if (const char* file = getenv("PELLINOR_STANDIN_CLIPBOARD"); file && *file)
    return WriteFileAtomic(file, html, {.sync = false});
  std::vector<std::vector<std::string>> tools;
  if (getenv("WAYLAND_DISPLAY")) tools.push_back({"/usr/bin/wl-copy", "--type", "text/html"});
  if (getenv("DISPLAY"))
    tools.push_back({"/usr/bin/xclip", "-selection", "clipboard", "-t", "text/html"});
  for (const auto& args : tools) {
    if (!PathExists(args[0])) continue;
    RunOptions o;
    o.spawn.args = args;
    o.stdin_data = html;
    auto r = pellinor::Run(Context::Background(), o);
    if (r && r->status.Success()) return {};
  }
  return Fail(
      "no clipboard is reachable from this stand-in (set PELLINOR_STANDIN_CLIPBOARD to a file)");
}

}  // namespace

int PlainText(const Invocation& inv) {
  if ((inv.command != "render" && inv.command != "copy") || !inv.Has("--file")) {
    PrintFailure("invalid_arguments",
                 "usage: pn-text render --file F --as blocks|plain, or pn-text copy --file F");
    return 2;
  }
  auto md = ReadFile(inv.Flag("--file"));
  if (!md) {
    PrintFailure("invalid_arguments", md.error().text());
    return 2;
  }
  Parsed parsed;
  Parse(*md, parsed);
  Json blocks = Json::array();
  Blocks(parsed.doc, 0, blocks, "p");

  if (inv.command == "render") {
    std::string as = inv.Flag("--as");
    if (as == "blocks") {
      PrintOk({{"blocks", blocks}});
      return 0;
    }
    if (as == "plain") {
      PrintOk({{"text", PlainOf(blocks)}});
      return 0;
    }
    PrintFailure("invalid_arguments", "--as must be blocks or plain");
    return 2;
  }
  char* html = cmark_render_html(parsed.doc, CMARK_OPT_DEFAULT,
                                 cmark_parser_get_syntax_extensions(parsed.parser));
  std::string doc = html ? html : "";
  free(html);
  if (auto put = ToClipboard(doc); !put) {
    PrintFailure("clipboard_unavailable", put.error().text());
    return 1;
  }
  PrintOk({{"chars", RuneCount(PlainOf(blocks))}, {"rtfBytes", doc.size()}});
  return 0;
}

}  // namespace pellinor::standin
