#include "shell/desktop.h"

#include <gio/gio.h>

#include <filesystem>
#include <string>

#include "base/format.h"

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

Result<> TakeError(GError* err, std::string_view what) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return Fail(Format("%s: %s", what, msg));
}

}  // namespace

Result<> OpenWithDefaultApp(std::string_view path_or_url) {
  std::string uri = ToUri(path_or_url);
  if (uri.empty()) return Fail(Format("could not open %s", path_or_url));
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
    return TakeError(err, Format("could not open %s", path_or_url));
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
