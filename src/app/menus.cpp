#include "app/menus.h"

#include <thread>

#include "app/emit.h"
#include "base/log.h"
#include "base/text.h"
#include "services/share_service.h"
#include "services/vault_service.h"
#include "vault/paths.h"

namespace pellinor::app {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return Fail(Format("encoding/hex: invalid byte: %q", hex.substr(hi < 0 ? i : i + 1, 1)));
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

shell::MenuItem Item(std::string label, std::function<void(const std::string&)> action) {
  return {.label = std::move(label), .enabled = true, .action = std::move(action)};
}
shell::MenuItem Separator() { return {}; }

// An item that emits one event with its empty payload record.
shell::MenuItem EmitItem(shell::Shell& shell, std::string label, std::string event, std::string type) {
  return Item(std::move(label), [&shell, event, type](const std::string&) {
    Emit(shell, event, Json::object(), type);
  });
}

void Reveal(const MenuFiles& files, const std::string& path) {
  if (path.empty()) return;
  if (auto r = files.reveal(path); !r) DiagLog("reveal in file manager: %v", r.error());
}

// An item that emits a note, folder or reel action on the decoded target (or
// on what note_of makes of it); an empty path is passed on for the page to
// ignore.
shell::MenuItem ActionItem(shell::Shell& shell, std::string label, std::string event, std::string type,
                           std::string key, std::string action, bool of_note = false) {
  return Item(std::move(label), [&shell, event, type, key, action, of_note](const std::string& data) {
    std::string path = MenuTarget(data);
    if (of_note) path = vault::NoteOf(path);
    Emit(shell, event, Json{{"action", action}, {key, path}}, type);
  });
}

}  // namespace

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

std::vector<shell::Submenu> HelpMenu(shell::Shell& shell, HelpDeps deps) {
  std::vector<shell::MenuItem> items;
  items.push_back(Item("Check for Updates…", [check = deps.check_for_updates](const std::string&) {
    if (check) check();
  }));
  items.push_back(EmitItem(shell, "Connect an AI Assistant…", "mcp:setup", "McpSetupEvent"));
  items.push_back(EmitItem(shell, "Release Channel…", "channel:open", "ChannelOpenEvent"));
  items.push_back(EmitItem(shell, "Summary Model…", "summarymodel:open", "SummaryModelOpenEvent"));
  items.push_back(EmitItem(shell, "Diagnostics…", "diagnostics:open", "DiagnosticsEvent"));
  items.push_back(EmitItem(shell, "Contact Support…", "support:contact", "SupportContactEvent"));
  items.push_back(Item("Send Feedback…", [open = deps.open_url, url = deps.feedback_url](const std::string&) {
    if (!open) return;
    if (auto r = open(url); !r) DiagLog("opening the feedback page: %v", r.error());
  }));
  items.push_back(EmitItem(shell, "Privacy…", "privacy:open", "PrivacyOpenEvent"));
  items.push_back(EmitItem(shell, "Acknowledgements…", "credits:open", "CreditsEvent"));
  items.push_back(EmitItem(shell, "Terms of Use…", "terms:open", "TermsEvent"));
  if (deps.development) {
    items.push_back(Separator());
    items.push_back(EmitItem(shell, "Reset Setup State… (Testing)", "onboarding:reset", "OnboardingStartEvent"));
  }
  return {{.label = "Help", .items = std::move(items)}};
}

MenuFiles MenuFilesOf(std::shared_ptr<services::VaultService> vault) {
  return {
      .reveal = [vault](const std::string& p) { return vault->RevealInFileManager(p); },
      .open_capture = [vault](const std::string& p) { return vault->OpenCapture(p); },
  };
}

void RevealSlides(const MenuFiles& files, const std::string& note) {
  if (note.empty()) return;
  if (files.reveal(vault::ReelPath(note))) return;
  if (auto r = files.reveal(vault::SidecarPath(note)); !r) DiagLog("reveal slides: %v", r.error());
}

std::vector<std::pair<std::string, std::vector<shell::MenuItem>>> ContextMenus(shell::Shell& shell,
                                                                               MenuFiles files) {
  auto reveal = [files](const std::string& data) { Reveal(files, MenuTarget(data)); };
  auto slides_of_note = [files](const std::string& data) { RevealSlides(files, MenuTarget(data)); };
  auto slides_of_frame = [files](const std::string& data) {
    RevealSlides(files, vault::NoteOf(MenuTarget(data)));
  };
  auto open_frame = [files](const std::string& data) {
    std::string frame = MenuTarget(data);
    if (auto r = files.open_capture(frame); !r) DiagLog("open in image viewer: %v", r.error());
  };
  const char* kNote = "NoteActionEvent";
  const char* kReel = "FrameActionEvent";
  return {
      {"note-menu",
       {Item("Reveal in File Manager", reveal), Separator(),
        ActionItem(shell, "Move to Project…", "note:action", kNote, "path", "move"),
        ActionItem(shell, "Rename…", "note:action", kNote, "path", "rename"),
        ActionItem(shell, "Delete…", "note:action", kNote, "path", "delete")}},
      {"folder-menu",
       {Item("Reveal in File Manager", reveal), Separator(),
        ActionItem(shell, "Edit Project…", "folder:action", kNote, "path", "edit"), Separator(),
        ActionItem(shell, "Delete Folder…", "folder:action", kNote, "path", "delete")}},
      {"reel-frame-menu",
       {Item("Reveal in File Manager", reveal), Item("Open in Image Viewer", open_frame), Separator(),
        ActionItem(shell, "Delete Frame…", "reel:action", kReel, "vaultPath", "delete"), Separator(),
        Item("Reveal Slides in File Manager", slides_of_frame),
        ActionItem(shell, "Delete All Captured Slides…", "reel:action", kReel, "vaultPath", "clear", true),
        ActionItem(shell, "Delete All Transcripts…", "reel:action", kReel, "vaultPath", "clear-transcripts",
                   true)}},
      {"reel-menu",
       {Item("Reveal Slides in File Manager", slides_of_note), Separator(),
        ActionItem(shell, "Delete All Captured Slides…", "reel:action", kReel, "vaultPath", "clear"),
        ActionItem(shell, "Delete All Transcripts…", "reel:action", kReel, "vaultPath", "clear-transcripts")}},
  };
}

void RegisterContextMenus(shell::Shell& shell, MenuFiles files) {
  for (auto& [id, items] : ContextMenus(shell, std::move(files)))
    shell.RegisterContextMenu(std::move(id), std::move(items));
}

TrayView TrayViewOf(const share::ShareState& s) {
  TrayView v;
  v.pause_label = s.paused ? "Resume Slide Capture" : "Pause Slide Capture";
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
    std::lock_guard lock(mu_);
    icon_state_ = v.icon;
  }
  auto capture = [share = share_](const std::string&) {
    if (auto r = share.capture(); !r) DiagLog("tray capture: %v", r.error());
  };
  auto pause = [share = share_](const std::string&) {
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
                             Separator(),
                             {.label = "Capture Now", .enabled = v.controls, .action = capture},
                             {.label = v.pause_label, .enabled = v.controls, .action = pause},
                             Separator(),
                             {.label = "Stop Sharing", .enabled = v.controls, .action = stop},
                             {.label = "Open Pellinor", .enabled = true, .action = open},
                         }};
  return shell_.ShowTray(std::move(model));
}

std::string TrayUI::icon_state() const {
  std::lock_guard lock(mu_);
  return icon_state_;
}

std::function<void()> RegisterSystemTray(shell::Shell& shell, TrayShare share) {
  auto tray = std::make_shared<TrayUI>(shell, share);
  if (!tray->Render(share.state())) return [] {};
  return [tray, state = share.state] { tray->Render(state()); };
}

}  // namespace pellinor::app
