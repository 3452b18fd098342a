#include "shell/desktop.h"

#include <gio/gio.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"

namespace pellinor::shell {
namespace {

std::string ToUri(std::string_view path_or_url) {
  std::string s(path_or_url);
  if (!s.empty() && s[0] == '/') {
    GError* err = nullptr;
    char* uri = g_filename_to_uri(s.c_str(), nullptr, &err);
    if (!uri) {
      if (err) g_error_free(err);
      return {};
    }
    std::string out(uri);
    g_free(uri);
    return out;
  }
  return s;
}

}  // namespace

std::string OpenFailureText(std::string_view path_or_url, bool no_application,
                            std::string_view why) {
  std::string target(path_or_url);
  std::string what;
  if (size_t colon = target.find(':'); target.empty() || target[0] != '/') {
    std::string scheme = ToLowerAscii(target.substr(0, colon == std::string::npos ? 0 : colon));
    if (scheme == "mailto")
      what = "e-mail links";
    else if (scheme == "http" || scheme == "https")
      what = "web links";
    else
      what = scheme.empty() ? "that link" : scheme + ": links";
  } else if (std::error_code ec; std::filesystem::is_directory(target, ec)) {
    what = "folders";
  } else {
    std::string name = std::filesystem::path(target).filename().string();
    size_t dot = name.rfind('.');
    std::string ext =
        dot == std::string::npos || dot == 0 ? "" : ToLowerAscii(name.substr(dot + 1));
    static const std::set<std::string> kPictures = {"png",  "jpg",  "jpeg", "gif", "webp",
                                                    "heic", "heif", "bmp",  "tif", "tiff"};
    if (ext.empty())
      what = "this kind of file";
    else
      what = "." + ext + (kPictures.contains(ext) ? " pictures" : " files");
  }
  if (no_application) return Format("no application opens %s here", what);
  return Format("the application for %s did not start: %s", what, why);
}

Result<> OpenWithDefaultApp(std::string_view path_or_url) {
  std::string uri = ToUri(path_or_url);
  if (uri.empty()) {
    DiagLog("desktop: no address for %s", path_or_url);
    return Fail(OpenFailureText(path_or_url, true, ""));
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // The user reads what kind of thing could not be opened; the path and the
    // system's own words go to the log.
    std::string why = err && err->message ? err->message : "unknown error";
    bool none = !err || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
    if (err) g_error_free(err);
    DiagLog("desktop: could not open %s: %s", path_or_url, why);
    return Fail(OpenFailureText(path_or_url, none, why));
  }
  return {};
}

Result<> RevealInFileManager(std::string_view path, bool select) {
  std::string uri = ToUri(path);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", select ? "ShowItems" : "ShowFolders",
        g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (err) g_error_free(err);
  // No file manager answers on the bus: open the folder itself.
  std::filesystem::path p(path);
  std::filesystem::path folder = select ? p.parent_path() : p;
  if (!OpenWithDefaultApp(folder.native()))
    return Fail(Format("No file manager answered: the folder is %s", folder.native()));
  return {};
}

}  // namespace pellinor::shell
