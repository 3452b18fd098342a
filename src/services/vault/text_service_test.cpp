/*
 * Checks that the helper is looked up once for all callers, that calls run under the service's own
 * deadline, and that a failed or empty lookup reaches the caller as an error. A fake helper serves
 * the first test, while the second uses the default locator and steers it through an environment
 * variable.
 */
#include "services/vault/text_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.h"

namespace pellinor::services {
namespace {

using namespace std::chrono_literals;

// Echoes its input, except that "slow" blocks until the context ends, so only the deadline can
// bring that call back.
class FakeText : public text::Operations {
 public:
  Result<std::vector<text::Block>> Blocks(const Context& ctx,
                                          const std::string& markdown) const override {
    seen_deadline = ctx.Deadline().has_value();
    if (markdown == "slow") {
      ctx.Wait();
      return Fail(*ctx.Err());
    }
    return std::vector<text::Block>{{.kind = "p", .runs = {{.text = markdown}}}};
  }
  Result<int64_t> Copy(const Context&, const std::string& markdown) const override {
    return int64_t(markdown.size());
  }
  // Mutable because Blocks is const, and atomic because eight threads call it at once in the first
  // test.
  mutable std::atomic<bool> seen_deadline{false};
};

TEST(TextServiceTest, LocatesOnceAndRunsUnderItsOwnDeadline) {
  auto fake = std::make_shared<FakeText>();
  std::atomic<int> locations{0};
  TextService service(
      [&]() -> Result<std::shared_ptr<const text::Operations>> {
        locations++;
        return fake;
      },
      50ms);
  std::vector<std::thread> callers;
  // The eight threads compete for the first use; with a lookup for each caller the count below
  // could reach 8.
  for (int i = 0; i < 8; i++)
    callers.emplace_back([&] { EXPECT_TRUE(service.ReadBlocks("hello")); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(locations.load(), 1);
  EXPECT_TRUE(fake->seen_deadline.load());
  auto blocks = service.ReadBlocks("hello");
  ASSERT_TRUE(blocks);
  EXPECT_EQ((*blocks)[0].runs[0].text, "hello");
  EXPECT_EQ(*service.CopyFormatted("12345"), 5);
  auto slow = service.ReadBlocks("slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "context deadline exceeded");
}

TEST(TextServiceTest, AFailedLocationIsKeptUntilRestart) {
  auto dir = TempDir::Create();
  ASSERT_TRUE(dir);
  std::string missing = (dir->path() / "pn-text").string();
  // Set before the first call, since that call does the lookup and the constructor does not.
  setenv("PELLINOR_PN_TEXT", missing.c_str(), 1);
  TextService service;
  auto first = service.ReadBlocks("x");
  ASSERT_FALSE(first);
  auto rec = text::AsError(first.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->code, "unavailable");
  EXPECT_EQ(rec->message,
            "PELLINOR_PN_TEXT=" + missing + ": stat " + missing + ": No such file or directory");
  // Creating the helper afterwards changes nothing.
  std::ofstream(missing) << "#!/bin/sh\n";
  // The other method is used here to show that both share the kept error.
  auto later = service.CopyFormatted("x");
  // Unset before the next assertion, which leaves the test when it fails and would otherwise let
  // the variable reach later tests.
  unsetenv("PELLINOR_PN_TEXT");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), first.error().text());
}

TEST(TextServiceTest, NothingLocatedAndNoError) {
  TextService service([]() -> Result<std::shared_ptr<const text::Operations>> {
    return std::shared_ptr<const text::Operations>();
  });
  auto r = service.ReadBlocks("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pn-text: unavailable: pn-text is not available");
}

}  // namespace
}  // namespace pellinor::services
