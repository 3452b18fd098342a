/*
 * Decides whether a link taken from a note may be opened, and gives back the form to open. The
 * text is trimmed, checked for inner spaces and control characters, then split by GLib, and the
 * lower-cased scheme picks the way on. Web links are parsed once more and written out again by
 * GLib; mail links are rebuilt from their address and the permitted fields. Other schemes end in a
 * refusal the user can read.
 */
#include "services/vault/web_link.h"

#include <glib.h>

#include <array>
#include <memory>

#include "base/format.h"
#include "base/text.h"

namespace pellinor::services {
namespace {

constexpr std::string_view kUnreadable = "that link could not be read, so it was not opened";

struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

std::string Str(const GString_& p) { return p ? std::string(p.get()) : std::string(); }

// The query fields of a mailto link a mail program may fill in from a note.
bool KeptMailField(std::string_view pair) {
  // Without an equals sign the whole pair is the name. Names are compared still percent-encoded,
  // so an escaped spelling of subject does not match.
  std::string_view name = pair.substr(0, pair.find('='));
  static constexpr std::array<std::string_view, 4> kKept = {"subject", "body", "cc", "bcc"};
  for (auto k : kKept)
    if (EqualFoldAscii(name, k)) return true;
  return false;
}

}  // namespace

Result<std::string> WebLinkAllowed(std::string_view raw) {
  std::string link(TrimSpace(raw));
  if (link.find_first_of(" \t\r\n") != std::string::npos)
    return Fail("that link has spaces in it, so it was not opened");
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7f) return Fail(std::string(kUnreadable));

  char *scheme_p = nullptr, *host_p = nullptr, *path_p = nullptr, *query_p = nullptr;
  GError* err = nullptr;
  bool ok = g_uri_split(link.c_str(), G_URI_FLAGS_ENCODED, &scheme_p, nullptr, &host_p, nullptr,
                        &path_p, &query_p, nullptr, &err);
  // Ownership is taken before the first return, so the parts are freed when the split fails too;
  // absent parts stay null.
  GString_ scheme_g(scheme_p), host_g(host_p), path_g(path_p), query_g(query_p);
  if (err) g_error_free(err);
  // A relative reference whose first segment holds a colon is not a URL either.
  if (!ok || (!scheme_g && Str(path_g).find(':') < Str(path_g).find('/')))
    return Fail(std::string(kUnreadable));

  std::string scheme = ToLowerAscii(Str(scheme_g));
  if (scheme == "http" || scheme == "https") {
    if (Str(host_g).empty()) return Fail("that link has no address in it, so it was not opened");
    GUri* uri = g_uri_parse(link.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return Fail(std::string(kUnreadable));
    GString_ text(g_uri_to_string(uri));
    g_uri_unref(uri);
    return Str(text);
  }
  if (scheme == "mailto") {
    std::string address = Str(path_g);
    if (host_g || address.empty())
      return Fail("that email link has no address in it, so it was not opened");
    std::string out = "mailto:" + address;
    std::string kept;
    // With mailto:ann?subject=Hi&attach=x the first pair is kept and the second dropped, which
    // gives mailto:ann?subject=Hi.
    for (const auto& pair : Split(Str(query_g), "&")) {
      if (pair.empty() || !KeptMailField(pair)) continue;
      kept += kept.empty() ? "" : "&";
      kept += pair;
    }
    if (!kept.empty()) out += "?" + kept;
    return out;
  }
  return Fail(Format("only web and email links open from a note, not %q", scheme + ":"));
}

}  // namespace pellinor::services
