#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#ifdef PELLINOR_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "shell/desktop.h"

namespace pellinor::shell {

bool HaveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

bool RaiseRunningWindow(const std::string& app_id) {
  // A plain GApplication is enough to reach the running one; no GTK set-up.
  GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  bool raised = false;
  if (g_application_register(app, nullptr, &err) && g_application_get_is_remote(app)) {
    g_application_activate(app);
    // The activation is sent without waiting for a reply: push it out first.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
      raised = g_dbus_connection_flush_sync(bus, nullptr, &err);
  }
  if (err) {
    DiagLog("shell: raising the running window: %s", err->message);
    g_error_free(err);
  }
  g_object_unref(app);
  return raised;
}

namespace {

// Finds the element a context menu was asked for by its custom style property
// (which inherits, so a click on a child counts) and hands it to the shell;
// the page's own menu stays for everything else.
constexpr char kContextMenuScript[] = R"js(
document.addEventListener('contextmenu', (e) => {
  const el = e.target instanceof Element ? e.target : null;
  if (!el) return;
  const style = getComputedStyle(el);
  const id = style.getPropertyValue('--custom-contextmenu').trim();
  if (!id) return;
  e.preventDefault();
  window.webkit.messageHandlers.pellinorContextMenu.postMessage(JSON.stringify({
    id, data: style.getPropertyValue('--custom-contextmenu-data').trim(), x: e.clientX, y: e.clientY}));
}, true);
)js";

// A menu item's action, owned by the GTK signal it is connected to.
struct ItemAction {
  std::function<void(const std::string&)> fn;
  std::string data;
  std::string label;
};

void RunItemAction(GtkMenuItem*, gpointer p) {
  auto* a = static_cast<ItemAction*>(p);
  DiagLog("shell: menu item %q chosen", a->label);
  if (a->fn) a->fn(a->data);
}

void FreeItemAction(gpointer p, GClosure*) { delete static_cast<ItemAction*>(p); }

GtkWidget* BuildMenu(const std::vector<MenuItem>& items, const std::string& data) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(w, item.enabled && !item.separator());
    if (!item.separator())
      g_signal_connect_data(w, "activate", G_CALLBACK(RunItemAction), new ItemAction{item.action, data, item.label},
                            FreeItemAction, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

struct GtkShell::Impl {
  EventHub& hub;
  Options options;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<std::thread::id> gtk_thread{};
  bool closing_after_flush = false;
  bool snapshot_taken = false;

  // Menus handed over before the run loop; read on the GTK thread.
  std::mutex menus_mu;
  std::vector<Submenu> app_menus;                                // guarded by menus_mu
  std::map<std::string, std::vector<MenuItem>> context_menus;   // guarded by menus_mu
  // The status-bar item waits for GTK to start; drawn then from here.
  bool tray_ready = false;                                       // guarded by menus_mu
  std::optional<TrayModel> pending_tray;                         // guarded by menus_mu
  // GTK thread only.
  std::vector<std::function<void(const std::string&)>> app_actions;
  std::vector<std::string> app_labels;
  GtkWidget* context_menu = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::vector<GtkWidget*> tray_items;
  std::vector<std::function<void(const std::string&)>> tray_actions;
  std::string tray_icon;
#ifdef PELLINOR_HAVE_APPINDICATOR
  AppIndicator* indicator = nullptr;
#endif
  // The software-update window while it is open.
  GtkWidget* update_dialog = nullptr;
  GtkWidget* update_title = nullptr;
  GtkWidget* update_message = nullptr;
  GtkWidget* update_bar = nullptr;
  GtkWidget* update_quit = nullptr;

  Impl(EventHub& h, Options o) : hub(h), options(std::move(o)) {}

  static constexpr int kQuitResponse = 1;

  static void OnUpdateResponse(GtkDialog* dialog, int response, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (response != kQuitResponse) return;
    DiagLog("shell: quitting to finish the update");
    if (self->window)
      gtk_window_close(GTK_WINDOW(self->window));
    else if (self->app)
      g_application_quit(G_APPLICATION(self->app));
  }

  void RenderUpdate(const UpdateWindow& w) {
    if (!update_dialog) {
      update_dialog = gtk_dialog_new();
      gtk_window_set_title(GTK_WINDOW(update_dialog), "Software Update");
      if (window) gtk_window_set_transient_for(GTK_WINDOW(update_dialog), GTK_WINDOW(window));
      gtk_window_set_destroy_with_parent(GTK_WINDOW(update_dialog), TRUE);
      gtk_window_set_default_size(GTK_WINDOW(update_dialog), 400, -1);
      update_quit = gtk_dialog_add_button(GTK_DIALOG(update_dialog), "Quit Now", kQuitResponse);
      gtk_dialog_add_button(GTK_DIALOG(update_dialog), "Close", GTK_RESPONSE_CLOSE);
      GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(update_dialog));
      gtk_container_set_border_width(GTK_CONTAINER(box), 16);
      gtk_box_set_spacing(GTK_BOX(box), 10);
      update_title = gtk_label_new("");
      update_message = gtk_label_new("");
      for (GtkWidget* label : {update_title, update_message}) {
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 52);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
      }
      update_bar = gtk_progress_bar_new();
      gtk_box_pack_start(GTK_BOX(box), update_bar, FALSE, FALSE, 0);
      g_signal_connect(update_dialog, "response", G_CALLBACK(OnUpdateResponse), this);
      g_signal_connect(update_dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Impl*>(data)->update_dialog = nullptr;
                       }),
                       this);
      gtk_widget_show_all(update_dialog);
    }
    char* title = g_markup_printf_escaped("<b>%s</b>", w.title.c_str());
    gtk_label_set_markup(GTK_LABEL(update_title), title);
    g_free(title);
    gtk_label_set_text(GTK_LABEL(update_message), w.message.c_str());
    gtk_widget_set_visible(update_message, !w.message.empty());
    gtk_widget_set_visible(update_bar, w.state == "checking" || w.state == "downloading");
    if (w.progress >= 0)
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(update_bar), w.progress);
    else
      gtk_progress_bar_pulse(GTK_PROGRESS_BAR(update_bar));
    gtk_widget_set_visible(update_quit, w.can_quit);
    gtk_window_present(GTK_WINDOW(update_dialog));
    DiagLog("shell: update window %s", w.state);
  }

  static gboolean RunTask(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
  }

  static std::string SameOrigin(const char* uri) {
    std::string u = uri ? uri : "";
    return u;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = SameOrigin(webkit_uri_request_get_uri(req));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (uri.starts_with(self->options.origin + "/") || uri == self->options.origin))
      return FALSE;
    // Anything else leaves the program: the default browser shows it.
    webkit_policy_decision_ignore(decision);
    if (uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:")) {
      if (auto r = OpenWithDefaultApp(uri); !r) DiagLog("shell: open %s: %v", uri, r.error());
    }
    return TRUE;
  }

  static void OnSnapshot(GObject* source, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* err = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
    if (surface) {
      cairo_surface_write_to_png(surface, self->options.snapshot.c_str());
      cairo_surface_destroy(surface);
    } else {
      DiagLog("shell: snapshot failed: %s", err ? err->message : "unknown");
      if (err) g_error_free(err);
    }
    g_application_quit(G_APPLICATION(self->app));
  }

  static gboolean TakeSnapshot(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    webkit_web_view_get_snapshot(self->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, OnSnapshot, self);
    return G_SOURCE_REMOVE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event != WEBKIT_LOAD_FINISHED || self->options.snapshot.empty() || self->snapshot_taken) return;
    std::string uri = webkit_web_view_get_uri(self->view) ? webkit_web_view_get_uri(self->view) : "";
    if (uri.find("token=") != std::string::npos) return;  // the redirect is still to come
    self->snapshot_taken = true;
    // Give the page's start-up calls a moment to render before the picture.
    g_timeout_add(3000, TakeSnapshot, self);
  }

  static void OnFlushed(GObject* source, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
    if (v) g_object_unref(v);
    if (err) {
      DiagLog("shell: flushing edits before closing: %s", err->message);
      g_error_free(err);
    }
    self->closing_after_flush = true;
    gtk_window_close(GTK_WINDOW(self->window));
  }

  // Closing first lets the page save pending edits; the page answers through a
  // promise, and the window closes once it settled.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->closing_after_flush || !self->view) return FALSE;
    static const char kFlush[] =
        "return (window.pellinorFlush ? window.pellinorFlush() : null);";
    webkit_web_view_call_async_javascript_function(self->view, kFlush, -1, nullptr, nullptr, nullptr,
                                                   nullptr, OnFlushed, self);
    return TRUE;
  }

  static void OnContextMenuMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    Json msg = Json::parse(text, nullptr, false);
    g_free(text);
    if (!msg.is_object()) return;
    std::string id = msg.value("id", "");
    // A value that is not text counts as empty.
    std::string target = msg.contains("data") && msg["data"].is_string() ? msg["data"].get<std::string>() : "";
    std::vector<MenuItem> items;
    {
      std::lock_guard lock(self->menus_mu);
      auto it = self->context_menus.find(id);
      if (it == self->context_menus.end()) return;
      items = it->second;
    }
    if (self->context_menu) gtk_widget_destroy(self->context_menu);
    self->context_menu = BuildMenu(items, target);
    gtk_menu_attach_to_widget(GTK_MENU(self->context_menu), GTK_WIDGET(self->view), nullptr);
    int x = msg.value("x", 0), y = msg.value("y", 0);
    g_object_set(self->context_menu, "rect-anchor-dx", x, "rect-anchor-dy", y, nullptr);
    gtk_menu_popup_at_widget(GTK_MENU(self->context_menu), GTK_WIDGET(self->view), GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    DiagLog("shell: context menu %s opened", id);
  }

  static void OnAppAction(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(data), "pellinor-impl"));
    size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(data), "pellinor-index"));
    if (!self || index >= self->app_actions.size()) return;
    DiagLog("shell: menu item %q chosen", self->app_labels[index]);
    if (self->app_actions[index]) self->app_actions[index]("");
  }

  void AddAction(GMenu* menu, const std::string& label, std::function<void(const std::string&)> fn) {
    std::string name = "menu" + std::to_string(app_actions.size());
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_object_set_data(G_OBJECT(action), "pellinor-impl", this);
    g_object_set_data(G_OBJECT(action), "pellinor-index", GSIZE_TO_POINTER(app_actions.size()));
    g_signal_connect_data(action, "activate", G_CALLBACK(OnAppAction), action, nullptr, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
    app_actions.push_back(std::move(fn));
    app_labels.push_back(label);
    g_menu_append(menu, label.c_str(), ("app." + name).c_str());
  }

  // Items between separators form one section of a GMenu.
  GMenu* Sections(const std::vector<MenuItem>& items) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    auto flush = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& item : items) {
      if (item.separator()) {
        flush();
        continue;
      }
      AddAction(section, item.label, item.action);
    }
    flush();
    g_object_unref(section);
    return menu;
  }

  void Editing(const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  }

  void ToggleState(GdkWindowState flag, void (*on)(GtkWindow*), void (*off)(GtkWindow*)) {
    if (!window) return;
    GdkWindow* w = gtk_widget_get_window(window);
    bool set = w && (gdk_window_get_state(w) & flag);
    (set ? off : on)(GTK_WINDOW(window));
  }

  // The standard menus, then the program's own.
  void InstallMenuBar() {
    std::vector<Submenu> own;
    {
      std::lock_guard lock(menus_mu);
      own = app_menus;
    }
    auto item = [](std::string label, std::function<void()> fn) {
      return MenuItem{.label = std::move(label), .enabled = true, .action = [fn](const std::string&) { fn(); }};
    };
    std::vector<Submenu> menus = {
        {"Pellinor", {item("Quit", [this] { if (window) gtk_window_close(GTK_WINDOW(window)); })}},
        {"Edit",
         {item("Undo", [this] { Editing(WEBKIT_EDITING_COMMAND_UNDO); }),
          item("Redo", [this] { Editing(WEBKIT_EDITING_COMMAND_REDO); }), MenuItem{},
          item("Cut", [this] { Editing(WEBKIT_EDITING_COMMAND_CUT); }),
          item("Copy", [this] { Editing(WEBKIT_EDITING_COMMAND_COPY); }),
          item("Paste", [this] { Editing(WEBKIT_EDITING_COMMAND_PASTE); }), MenuItem{},
          item("Select All", [this] { Editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); })}},
        {"View",
         {item("Full Screen", [this] {
           ToggleState(GDK_WINDOW_STATE_FULLSCREEN, gtk_window_fullscreen, gtk_window_unfullscreen);
         })}},
        {"Window",
         {item("Minimise", [this] { if (window) gtk_window_iconify(GTK_WINDOW(window)); }),
          item("Maximise", [this] {
            ToggleState(GDK_WINDOW_STATE_MAXIMIZED, gtk_window_maximize, gtk_window_unmaximize);
          })}},
    };
    menus.insert(menus.end(), own.begin(), own.end());
    GMenu* bar = g_menu_new();
    for (const auto& m : menus) {
      GMenu* sub = Sections(m.items);
      g_menu_append_submenu(bar, m.label.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    g_object_unref(bar);
  }

  static void OnTrayItem(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(data), "pellinor-impl"));
    size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(data), "pellinor-index"));
    if (self && index < self->tray_actions.size() && self->tray_actions[index]) self->tray_actions[index]("");
  }

  // The three icons, grey with alpha so the panel can tint them, drawn once
  // into the runtime folder the indicator reads them from.
  static std::string TrayIconFolder() {
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "Pellinor" / "tray";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const char* name : {"idle", "recording", "paused"}) {
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 88, 88);
      cairo_t* cr = cairo_create(surface);
      cairo_set_source_rgba(cr, 0.45, 0.45, 0.45, 1);
      std::string_view n = name;
      if (n == "paused") {
        cairo_rectangle(cr, 24, 18, 14, 52);
        cairo_rectangle(cr, 50, 18, 14, 52);
        cairo_fill(cr);
      } else {
        cairo_arc(cr, 44, 44, n == "idle" ? 30 : 34, 0, 2 * M_PI);
        if (n == "idle") {
          cairo_set_line_width(cr, 8);
          cairo_stroke(cr);
        } else {
          cairo_fill(cr);
        }
      }
      cairo_destroy(cr);
      cairo_surface_write_to_png(surface, (dir / ("pellinor-tray-" + std::string(name) + ".png")).c_str());
      cairo_surface_destroy(surface);
    }
    return dir.native();
  }

  void RenderTray(const TrayModel& model) {
#ifdef PELLINOR_HAVE_APPINDICATOR
    if (!indicator) {
      indicator = app_indicator_new("pellinor", "pellinor-tray-idle", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_icon_theme_path(indicator, TrayIconFolder().c_str());
      tray_menu = gtk_menu_new();
      for (size_t i = 0; i < model.items.size(); i++) {
        const auto& item = model.items[i];
        GtkWidget* w =
            item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
        g_object_set_data(G_OBJECT(w), "pellinor-impl", this);
        g_object_set_data(G_OBJECT(w), "pellinor-index", GSIZE_TO_POINTER(i));
        g_signal_connect(w, "activate", G_CALLBACK(OnTrayItem), w);
        gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), w);
        tray_items.push_back(w);
      }
      gtk_widget_show_all(tray_menu);
      app_indicator_set_menu(indicator, GTK_MENU(tray_menu));
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      tray_icon = "idle";
    }
    tray_actions.assign(model.items.size(), nullptr);
    for (size_t i = 0; i < model.items.size() && i < tray_items.size(); i++) {
      const auto& item = model.items[i];
      tray_actions[i] = item.action;
      if (!item.separator()) gtk_menu_item_set_label(GTK_MENU_ITEM(tray_items[i]), item.label.c_str());
      gtk_widget_set_sensitive(tray_items[i], item.enabled && !item.separator());
    }
    if (!model.icon.empty() && model.icon != tray_icon) {
      tray_icon = model.icon;
      app_indicator_set_icon_full(indicator, ("pellinor-tray-" + tray_icon).c_str(), "Pellinor");
    }
#else
    (void)model;
#endif
  }

  static void OnActivate(GtkApplication* app, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window) {
      DiagLog("shell: another start raised the window");
      gtk_window_present(GTK_WINDOW(self->window));
      return;
    }
    self->InstallMenuBar();
    self->window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(self->window), self->options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(self->window), 1000, 618);
    GdkGeometry geo{};
    geo.min_width = 940;
    geo.min_height = 560;
    gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &geo, GDK_HINT_MIN_SIZE);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    self->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
    g_object_unref(settings);
    GdkRGBA bg{251 / 255.0, 250 / 255.0, 247 / 255.0, 1.0};
    webkit_web_view_set_background_color(self->view, &bg);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(self->view);
    g_signal_connect(content, "script-message-received::pellinorContextMenu", G_CALLBACK(OnContextMenuMessage),
                     self);
    webkit_user_content_manager_register_script_message_handler(content, "pellinorContextMenu");
    WebKitUserScript* script =
        webkit_user_script_new(kContextMenuScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(self->view, "decide-policy", G_CALLBACK(OnDecidePolicy), self);
    g_signal_connect(self->view, "load-changed", G_CALLBACK(OnLoadChanged), self);
    g_signal_connect(self->window, "delete-event", G_CALLBACK(OnDelete), self);
    gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
    webkit_web_view_load_uri(self->view, self->options.url.c_str());
    gtk_widget_show_all(self->window);
    std::optional<TrayModel> tray;
    {
      std::lock_guard lock(self->menus_mu);
      self->tray_ready = true;
      tray = std::move(self->pending_tray);
    }
    if (tray) self->RenderTray(*tray);
    if (self->options.on_started) self->options.on_started();
  }

  static void OnShutdown(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->options.on_shutdown) self->options.on_shutdown();
  }
};

GtkShell::GtkShell(EventHub& hub, Options options) : impl_(std::make_unique<Impl>(hub, std::move(options))) {}

GtkShell::~GtkShell() {
  if (impl_->app) g_object_unref(impl_->app);
}

int GtkShell::Run() {
  // The GTK thread is the one that runs the main loop; set before any worker asks.
  impl_->gtk_thread = std::this_thread::get_id();
  impl_->app = gtk_application_new(impl_->options.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::OnActivate), impl_.get());
  g_signal_connect(impl_->app, "shutdown", G_CALLBACK(Impl::OnShutdown), impl_.get());
  // SIGINT and SIGTERM quit like the window's close button, flushing edits.
  auto quit = +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->Quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, quit, this);
  g_unix_signal_add(SIGTERM, quit, this);
  char* argv[] = {const_cast<char*>("pellinor"), nullptr};
  return g_application_run(G_APPLICATION(impl_->app), 1, argv);
}

bool GtkShell::Emit(std::string_view name, const Json& payload, std::string_view payload_type) {
  return impl_->hub.Emit(name, payload, payload_type);
}

void GtkShell::RunOnUiThread(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, Impl::RunTask, new std::function<void()>(std::move(fn)),
                             nullptr);
}

void GtkShell::RunOnUiThreadAndWait(std::function<void()> fn) {
  RunAndWait(impl_->gtk_thread.load(), std::move(fn));
}

Result<std::string> GtkShell::ShowMessage(const MessageDialog& d) {
  Result<std::string> answer = d.cancel_button.empty() ? std::string("OK") : d.cancel_button;
  RunOnUiThreadAndWait([&] {
    GtkMessageType type = GTK_MESSAGE_INFO;
    switch (d.kind) {
      case MessageDialog::Kind::kWarning: type = GTK_MESSAGE_WARNING; break;
      case MessageDialog::Kind::kError: type = GTK_MESSAGE_ERROR; break;
      case MessageDialog::Kind::kQuestion: type = GTK_MESSAGE_QUESTION; break;
      default: break;
    }
    GtkWidget* dlg = gtk_message_dialog_new(impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
                                            GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.title.c_str());
    if (!d.message.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.message.c_str());
    std::vector<std::string> buttons = d.buttons.empty() ? std::vector<std::string>{"OK"} : d.buttons;
    for (size_t i = 0; i < buttons.size(); i++) {
      gtk_dialog_add_button(GTK_DIALOG(dlg), buttons[i].c_str(), int(i));
      if (buttons[i] == d.default_button) gtk_dialog_set_default_response(GTK_DIALOG(dlg), int(i));
    }
    int r = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    if (r >= 0 && size_t(r) < buttons.size()) answer = buttons[size_t(r)];
  });
  return answer;
}

Result<std::string> GtkShell::PickFolder(const FolderPicker& p) {
  std::string chosen;
  RunOnUiThreadAndWait([&] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        p.title.c_str(), impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), p.can_create_folders);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      if (name) {
        chosen = name;
        g_free(name);
      }
    }
    g_object_unref(chooser);
  });
  return chosen;
}

Result<> GtkShell::Open(std::string_view path_or_url) { return OpenWithDefaultApp(path_or_url); }

Result<> GtkShell::Reveal(std::string_view path, bool select) { return RevealInFileManager(path, select); }

Result<> GtkShell::CopyText(std::string_view text) {
  std::string copy(text);
  RunOnUiThreadAndWait([&] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, copy.c_str(), int(copy.size()));
    gtk_clipboard_store(cb);
  });
  return {};
}

std::vector<Screen> GtkShell::Screens() {
  std::vector<Screen> out;
  RunOnUiThreadAndWait([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; i++) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (!m) continue;
      Screen s;
      const char* model = gdk_monitor_get_model(m);
      s.name = model ? model : "Screen " + std::to_string(i + 1);
      s.primary = gdk_monitor_is_primary(m);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      s.x = r.x;
      s.y = r.y;
      s.width = r.width;
      s.height = r.height;
      s.scale = gdk_monitor_get_scale_factor(m);
      s.pixel_width = int(r.width * s.scale);
      s.pixel_height = int(r.height * s.scale);
      out.push_back(s);
    }
  });
  return out;
}

void GtkShell::SetAppMenu(std::vector<Submenu> menus) {
  std::lock_guard lock(impl_->menus_mu);
  impl_->app_menus = std::move(menus);
}

void GtkShell::RegisterContextMenu(std::string id, std::vector<MenuItem> items) {
  std::lock_guard lock(impl_->menus_mu);
  impl_->context_menus[std::move(id)] = std::move(items);
}

bool GtkShell::ShowTray(TrayModel model) {
#ifdef PELLINOR_HAVE_APPINDICATOR
  {
    std::lock_guard lock(impl_->menus_mu);
    if (!impl_->tray_ready) {
      impl_->pending_tray = std::move(model);
      return true;
    }
  }
  RunOnUiThread([this, model = std::move(model)] { impl_->RenderTray(model); });
  return true;
#else
  (void)model;
  return false;
#endif
}

void GtkShell::ShowUpdateWindow(const UpdateWindow& w) {
  RunOnUiThread([this, w] { impl_->RenderUpdate(w); });
}

void GtkShell::ShowWindow() {
  RunOnUiThread([this] {
    if (impl_->window) {
      gtk_window_deiconify(GTK_WINDOW(impl_->window));
      gtk_widget_show(impl_->window);
    }
  });
}

void GtkShell::FocusWindow() {
  RunOnUiThread([this] {
    if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
  });
}

void GtkShell::Quit() {
  RunOnUiThread([this] {
    if (impl_->window) {
      gtk_window_close(GTK_WINDOW(impl_->window));  // flushes the page first
    } else if (impl_->app) {
      g_application_quit(G_APPLICATION(impl_->app));
    }
  });
}

}  // namespace pellinor::shell
