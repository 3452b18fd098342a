/*
 * Builds menus as pairs of label and callback, then adapts them twice: NativeItems wraps them for
 * the shell, and MenuService lists and runs them by label for the page. A context item decodes its
 * target when it is chosen, not when the menu is built, and then emits an event or calls a file
 * operation. The tray code turns a share state into a view and the view into a complete model,
 * rebuilt on each refresh. The callbacks keep the shell by reference, so it must outlive the menus
 * made here.
 */
#include "app/menus.h"

#include <thread>

#include "app/emit.h"
#include "base/log.h"
#include "base/format.h"
#include "base/text.h"
#include "events_gen.h"
#include "services/meeting/share_service.h"
#include "services/vault/vault_service.h"
#include "vault/paths.h"

namespace pellinor::app {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, the high half first: "4a" is 4 << 4 | 10, or 0x4A, the letter J. An
// odd length is refused before the loop, so hex[i + 1] stays in range. Empty input decodes to an
// empty string and is no error.
Result<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    // Names the first bad digit of the pair, so for "zz" the message quotes a single z.
    if (hi < 0 || lo < 0)
      return Fail(Format("encoding/hex: invalid byte: %q", hex.substr(hi < 0 ? i : i + 1, 1)));
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

// Adapts an action without an answer to the run type. Success becomes the empty string, which
// tells the page that there is no link to open.
MenuEntry Entry(std::string label, std::function<Result<>(const std::string&)> action) {
  return {.label = std::move(label), .run = [action = std::move(action)](const std::string& data) -> Result<std::string> {
            if (auto r = action(data); !r) return Fail(r.error());
            return std::string();
          }};
}
// The empty label marks the separator. Its run is empty as well, and calling an empty
// std::function throws, so code that runs entries has to test separator() first.
MenuEntry Separator() { return {}; }

// An item that emits one event with its empty payload record.
MenuEntry EmitItem(shell::Shell& shell, std::string label, std::string event, std::string type) {
  // The event and type are copied because the callback is run long after this call has returned.
  return Entry(std::move(label), [&shell, event, type](const std::string&) -> Result<> {
    Emit(shell, event, Json::object(), type);
    return {};
  });
}

// An unreadable target arrives here as "", already logged by MenuTarget. It ends as a success, so
// the user sees no dialog for it.
Result<> Reveal(const MenuFiles& files, const std::string& path) {
  if (path.empty()) return {};
  auto r = files.reveal(path);
  if (!r) DiagLog("reveal in file manager: %v", r.error());
  return r;
}

// An item that emits a note, folder or reel action on the decoded target (or
// on what note_of makes of it); an empty path is passed on for the page to
// ignore.
MenuEntry ActionItem(shell::Shell& shell, std::string label, std::string event, std::string type,
                     std::string key, std::string action, bool of_note = false) {
  return Entry(std::move(label), [&shell, event, type, key, action, of_note](const std::string& data) -> Result<> {
    std::string path = MenuTarget(data);
    // Items that act on a whole note but sit on a frame's menu need the note's path, not the
    // frame's.
    if (of_note) path = vault::NoteOf(path);
    Emit(shell, event, Json{{"action", action}, {key, path}}, type);
    return {};
  });
}

}  // namespace

// The "p" is required even for an empty path: "p4142" gives "AB", and "p" alone gives "" without a
// log line, while "" lacks the prefix and is logged. Callers get "" in both cases and cannot tell
// them apart.
std::string MenuTarget(std::string_view target) {
  std::string_view t = TrimSpace(target);
  if (!t.starts_with("p")) {
    DiagLog("context menu: unreadable target %q", t);
    return "";
  }
  auto path = DecodeHex(t.substr(1));
  if (!path) {
    DiagLog("context menu: unreadable target %q: %v", t, path.error());
    return "";
  }
  return *path;
}

// The order of the pushes is the order shown. MenuService::Choose runs the first entry whose label
// matches, so labels must stay distinct within a menu.
MenuEntries HelpEntries(shell::Shell& shell, HelpDeps deps) {
  MenuEntries items;
  // Only the callback is copied out of deps, which ends with this call. When none is set, the item
  // does nothing and reports success.
  items.push_back(Entry("Check for Updates…", [check = deps.check_for_updates](const std::string&) -> Result<> {
    if (check) check();
    return {};
  }));
  items.push_back(EmitItem(shell, "Connect an AI Assistant…", events::kMcpSetup, events::kMcpSetupType));
  items.push_back(EmitItem(shell, "Release Channel…", events::kChannelOpen, events::kChannelOpenType));
  items.push_back(
      EmitItem(shell, "Summary Model…", events::kSummarymodelOpen, events::kSummarymodelOpenType));
  items.push_back(EmitItem(shell, "Diagnostics…", events::kDiagnosticsOpen, events::kDiagnosticsOpenType));
  items.push_back(EmitItem(shell, "Contact Support…", events::kSupportContact, events::kSupportContactType));
  // Written out instead of going through Entry, because Entry always answers with an empty string
  // and this item may have to answer with a link.
  items.push_back({.label = "Send Feedback…",
                   .run = [&shell, open = deps.open_url,
                           url = deps.feedback_url](const std::string&) -> Result<std::string> {
                     // A browser without a window around it opens the page in a tab of its own.
                     if (!shell.HasWindow()) return url;
                     if (!open) return std::string();
                     if (auto r = open(url); !r) {
                       // The log keeps the cause; the user gets the address instead, to open it by
                       // hand.
                       DiagLog("opening the feedback page: %v", r.error());
                       return Fail(Format("No web browser answered: the feedback page is %s", url));
                     }
                     return std::string();
                   }});
  items.push_back(EmitItem(shell, "Privacy…", events::kPrivacyOpen, events::kPrivacyOpenType));
  items.push_back(EmitItem(shell, "Acknowledgements…", events::kCreditsOpen, events::kCreditsOpenType));
  items.push_back(EmitItem(shell, "Terms of Use…", events::kTermsOpen, events::kTermsOpenType));
  items.push_back(Separator());
  items.push_back(
      EmitItem(shell, "Reset Setup State… (Testing)", events::kOnboardingReset, events::kOnboardingResetType));
  return items;
}

// Each function holds a share in the service, which therefore lives as long as a menu item that
// uses it.
MenuFiles MenuFilesOf(std::shared_ptr<services::VaultService> vault) {
  return {
      .reveal = [vault](const std::string& p) { return vault->RevealInFileManager(p); },
      .open_capture = [vault](const std::string& p) { return vault->OpenCapture(p); },
  };
}

Result<> RevealSlides(const MenuFiles& files, const std::string& note) {
  if (note.empty()) return {};
  // A failure here is dropped without a log line, since a note without a reel folder may still
  // have a sidecar folder. Only a failure of the second attempt is logged and returned.
  if (files.reveal(vault::ReelPath(note))) return {};
  auto r = files.reveal(vault::SidecarPath(note));
  if (!r) DiagLog("reveal slides: %v", r.error());
  return r;
}

std::vector<std::pair<std::string, MenuEntries>> ContextEntries(shell::Shell& shell, MenuFiles files) {
  // The lambdas take their own copies of files, because the entries outlive this call.
  auto reveal = [files](const std::string& data) { return Reveal(files, MenuTarget(data)); };
  auto slides_of_note = [files](const std::string& data) { return RevealSlides(files, MenuTarget(data)); };
  // Goes from the frame to its note and from there to the folders: "Talks/Jour
  // fixe.assets/reel/x.png" belongs to "Talks/Jour fixe.md", whose reel folder is "Talks/Jour
  // fixe.assets/reel".
  auto slides_of_frame = [files](const std::string& data) {
    return RevealSlides(files, vault::NoteOf(MenuTarget(data)));
  };
  auto open_frame = [files](const std::string& data) -> Result<> {
    std::string frame = MenuTarget(data);
    auto r = files.open_capture(frame);
    if (!r) DiagLog("open in image viewer: %v", r.error());
    return r;
  };
  // The note, folder and reel actions, each with the payload type it is sent as.
  auto note = [&shell](std::string label, std::string action) {
    return ActionItem(shell, std::move(label), events::kNoteAction, events::kNoteActionType, "path",
                      std::move(action));
  };
  auto folder = [&shell](std::string label, std::string action) {
    return ActionItem(shell, std::move(label), events::kFolderAction, events::kFolderActionType, "path",
                      std::move(action));
  };
  // The reel event carries its path under "vaultPath", where the note and folder events use
  // "path". of_note is set for the note-wide items of the frame menu; the target of "reel-menu" is
  // the note already.
  auto reel = [&shell](std::string label, std::string action, bool of_note = false) {
    return ActionItem(shell, std::move(label), events::kReelAction, events::kReelActionType, "vaultPath",
                      std::move(action), of_note);
  };
  return {
      {"note-menu",
       {Entry("Reveal in File Manager", reveal), Separator(), note("Move to Project…", "move"),
        note("Rename…", "rename"), note("Delete…", "delete")}},
      {"folder-menu",
       {Entry("Reveal in File Manager", reveal), Separator(), folder("Edit Project…", "edit"), Separator(),
        folder("Delete Folder…", "delete")}},
      {"reel-frame-menu",
       {Entry("Reveal in File Manager", reveal), Entry("Open in Image Viewer", open_frame), Separator(),
        reel("Delete Frame…", "delete"), Separator(), Entry("Reveal Slides in File Manager", slides_of_frame),
        reel("Delete All Captured Slides…", "clear", true),
        reel("Delete All Transcripts…", "clear-transcripts", true)}},
      {"reel-menu",
       {Entry("Reveal Slides in File Manager", slides_of_note), Separator(),
        reel("Delete All Captured Slides…", "clear"), reel("Delete All Transcripts…", "clear-transcripts")}},
  };
}

MenuTable MakeMenus(shell::Shell& shell, HelpDeps help, MenuFiles files) {
  MenuTable table{{"help", HelpEntries(shell, std::move(help))}};
  for (auto& menu : ContextEntries(shell, std::move(files))) table.push_back(std::move(menu));
  return table;
}

std::vector<shell::MenuItem> NativeItems(shell::Shell& shell, const MenuEntries& entries) {
  std::vector<shell::MenuItem> items;
  for (const auto& e : entries) {
    if (e.separator()) {
      // A default item is the shell's separator. It keeps its place in the list but gets no
      // action.
      items.push_back({});
      continue;
    }
    // run is copied because entries may be a temporary, as it is in HelpMenu. A native action
    // returns nothing, so a failure has to be shown here, and a link in a successful answer is
    // dropped.
    items.push_back({.label = e.label, .enabled = true, .action = [&shell, run = e.run](const std::string& data) {
                       auto r = run(data);
                       if (r) return;
                       shell::MessageDialog d;
                       d.kind = shell::MessageDialog::Kind::kWarning;
                       d.title = r.error().text();
                       (void)shell.ShowMessage(d);
                     }});
  }
  return items;
}

std::vector<shell::Submenu> HelpMenu(shell::Shell& shell, HelpDeps deps) {
  return {{.label = "Help", .items = NativeItems(shell, HelpEntries(shell, std::move(deps)))}};
}

std::vector<std::pair<std::string, std::vector<shell::MenuItem>>> ContextMenus(shell::Shell& shell,
                                                                               MenuFiles files) {
  std::vector<std::pair<std::string, std::vector<shell::MenuItem>>> out;
  for (auto& [id, entries] : ContextEntries(shell, std::move(files)))
    out.emplace_back(id, NativeItems(shell, entries));
  return out;
}

void RegisterContextMenus(shell::Shell& shell, MenuFiles files) {
  for (auto& [id, items] : ContextMenus(shell, std::move(files)))
    shell.RegisterContextMenu(std::move(id), std::move(items));
}

// "help" is the one id with a special meaning; every other id in the table is registered as a
// context menu.
void InstallNativeMenus(shell::Shell& shell, const MenuTable& table) {
  for (const auto& [id, entries] : table) {
    if (id == "help")
      shell.SetAppMenu({{.label = "Help", .items = NativeItems(shell, entries)}});
    else
      shell.RegisterContextMenu(id, NativeItems(shell, entries));
  }
}

// The window flag is read on each call, so the answer follows the shell's present state.
// Separators are sent too, which keeps the page's items in the same positions as the native ones.
Json MenuService::Menus() {
  Json menus = Json::object();
  for (const auto& [id, entries] : table_) {
    Json items = Json::array();
    for (const auto& e : entries) items.push_back(Json{{"label", e.label}});
    menus[id] = std::move(items);
  }
  return {{"window", shell_.HasWindow()}, {"menus", std::move(menus)}};
}

// Skipping separators keeps an empty label from reaching their empty run. An unknown menu and an
// unknown label end in the same failure, and a failed action is returned to the caller without a
// dialog.
Result<std::string> MenuService::Choose(std::string menu, std::string label, std::string data) {
  for (const auto& [id, entries] : table_) {
    if (id != menu) continue;
    for (const auto& e : entries)
      if (!e.separator() && e.label == label) return e.run(data);
  }
  return Fail(Format("no item %q in the menu %q", label, menu));
}

TrayView TrayViewOf(const share::ShareState& s) {
  TrayView v;
  // Set before the early return, so the label follows the paused flag even while nothing is
  // shared.
  v.pause_label = s.paused ? "Resume Slide Capture" : "Pause Slide Capture";
  // Both flags are needed: a share that is active with no window picked yet still shows as idle,
  // with its controls off.
  if (!s.active || !s.picked) {
    v.icon = "idle";
    v.heading = "Not sharing";
    v.detail = "Share a window to start";
    return v;
  }
  v.controls = true;
  v.detail = s.note_title;
  if (s.paused) {
    v.icon = "paused";
    v.heading = "Paused — recording into";
  } else {
    v.icon = "recording";
    v.heading = "Recording into";
  }
  return v;
}

TrayShare TrayShareOf(std::shared_ptr<services::ShareService> share) {
  return {
      .state = [share] { return share->State(); },
      .capture = [share] { return share->Capture(); },
      .pause = [share] { return share->PauseAutoCapture(); },
      .resume = [share] { return share->ResumeAutoCapture(); },
      .stop = [share] { share->StopShare(); },
  };
}

bool TrayUI::Render(const share::ShareState& s) {
  TrayView v = TrayViewOf(s);
  {
    // The lock covers the icon name alone and is released before ShowTray, so the shell is not
    // called with mu_ held.
    std::lock_guard lock(mu_);
    icon_state_ = v.icon;
  }
  // The actions copy share_ instead of capturing this, so they do not depend on the life of the
  // TrayUI.
  auto capture = [share = share_](const std::string&) {
    if (auto r = share.capture(); !r) DiagLog("tray capture: %v", r.error());
  };
  auto pause = [share = share_](const std::string&) {
    // Asks for the state at the moment of the click, not the one that was drawn. If the item still
    // says "Resume" but the share has since resumed, a click pauses it.
    Result<> r = share.state().paused ? share.resume() : share.pause();
    if (!r) DiagLog("tray auto-capture: %v", r.error());
  };
  auto stop = [share = share_](const std::string&) { share.stop(); };
  auto open = [&shell = shell_](const std::string&) {
    shell.ShowWindow();
    shell.FocusWindow();
  };
  shell::TrayModel model{.icon = v.icon,
                         .items = {
                             {.label = v.heading, .enabled = false},
                             // An empty label would read as a separator.
                             {.label = v.detail.empty() ? " " : v.detail, .enabled = false},
                             {},
                             {.label = "Capture Now", .enabled = v.controls, .action = capture},
                             {.label = v.pause_label, .enabled = v.controls, .action = pause},
                             {},
                             {.label = "Stop Sharing", .enabled = v.controls, .action = stop},
                             {.label = "Open Pellinor", .enabled = true, .action = open},
                         }};
  return shell_.ShowTray(std::move(model));
}

std::string TrayUI::icon_state() const {
  std::lock_guard lock(mu_);
  return icon_state_;
}

// The returned function owns the TrayUI and keeps it alive. If the first Render shows nothing, the
// TrayUI is dropped and the refresh never asks for the state again. Later results of Render are
// ignored.
std::function<void()> RegisterSystemTray(shell::Shell& shell, TrayShare share) {
  auto tray = std::make_shared<TrayUI>(shell, share);
  if (!tray->Render(share.state())) return [] {};
  return [tray, state = share.state] { tray->Render(state()); };
}

}  // namespace pellinor::app
