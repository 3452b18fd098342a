#include "shell/headless_shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "shell/events.h"

using namespace pellinor;

// The Wait form runs its work on the shell's own thread, after what was queued
// before it, and returns once it ran; asked again from that thread it runs the
// work at once instead of waiting on itself.
TEST(HeadlessShell, RunOnUiThreadAndWaitRunsInOrderOnItsThreadAndNestsWithoutWaiting) {
  shell::EventHub hub;
  shell::HeadlessShell shell(hub);
  std::vector<std::string> order;  // written on the shell's thread, read after the wait
  std::thread::id ui;
  std::thread::id nested;
  shell.RunOnUiThread([&] { order.push_back("queued"); });
  shell.RunOnUiThreadAndWait([&] {
    ui = std::this_thread::get_id();
    order.push_back("waited");
    shell.RunOnUiThreadAndWait([&] {
      nested = std::this_thread::get_id();
      order.push_back("nested");
    });
    order.push_back("after nested");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "waited", "nested", "after nested"}));
  EXPECT_NE(ui, std::this_thread::get_id());
  EXPECT_EQ(nested, ui);
}

// With no file manager on the bus and no program for folders, the reveal says
// which folder it was meant to show, so the user can go there.
TEST(HeadlessShell, ARevealNothingAnswersSaysWhereTheFolderIs) {
  auto data = TempDir::Create();
  ASSERT_TRUE(data);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (data->path() / "no-bus").string()).c_str(), 1);
  setenv("XDG_DATA_HOME", data->path().c_str(), 1);
  setenv("XDG_DATA_DIRS", data->path().c_str(), 1);
  unsetenv("DISPLAY");
  std::filesystem::create_directories(data->path() / "Talks");
  shell::EventHub hub;
  shell::HeadlessShell shell(hub);
  auto r = shell.Reveal((data->path() / "Talks" / "Jour fixe.md").string(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No file manager answered: the folder is " + (data->path() / "Talks").string());
}
