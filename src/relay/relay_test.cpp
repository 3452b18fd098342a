/*
 * Drives the relay client against loopback servers in the same process: FakeRelay for ordinary
 * HTTP answers, RawServer for bytes that a proper server would not send. Tests of single requests
 * compare returned values, exact error texts and the fake's log of requests. Most tests of the
 * await calls replace sleeping with a recorder that cancels the context after a set number of
 * waits, so schedules of many seconds finish at once. Such a test must pass a cancellable context,
 * because that cancellation is what ends the polling when no photo comes. The last tests cancel
 * from inside the server's hook, while a request is in flight.
 */
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/format.h"
#include "relay/testing/fake_relay.h"

namespace pellinor::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::RawServer;

const std::string kToken(43, 't');

// Records each wait instead of sleeping, and ends the context after `limit`
// waits, as if the capture's time had run out.
struct RecordingSleeper {
  // Guards `waits` while the client appends to it. The tests read `waits` without the lock, after
  // the await call has returned.
  std::mutex mu;
  std::vector<Duration> waits;
  // The default of 8 matches the eight-entry wait lists in AwaitFollowsItsSchedules; another value
  // breaks the size comparison there.
  size_t limit = 8;
  // Gets the number of the wait just recorded, counted from 1. It runs before the client polls
  // again, so a test can change the relay between two polls.
  std::function<void(size_t)> after_wait;

  // The returned function captures `this`, so the recorder must outlive the client that holds it.
  // It returns true for a wait that ran its course and false for one cut short.
  Sleeper Fn() {
    return [this](const Context& ctx, Duration d) {
      size_t count;
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
        count = waits.size();
      }
      // Called with `mu` released, so the callback may take the lock itself without deadlock.
      if (after_wait) after_wait(count);
      // With a limit of 3, waits 1 and 2 return true and wait 3 cancels the context, so two
      // further polls follow the first wait at most.
      if (count >= limit) {
        ctx.Cancel();
        return false;
      }
      return true;
    };
  }
};

// The 30 s timeout is well above the 2 s delays in the cancellation tests, so a timeout cannot be
// what ends those requests.
Client MakeClient(const std::string& url, Sleeper sleep = {}) {
  return Client(ClientOptions{.base_url = url, .timeout = 30s, .sleep = std::move(sleep)});
}

TEST(RelayTest, RequestsCarryTokenPathsAndBody) {
  FakeRelay relay;
  Client client = MakeClient(relay.url() + "/");  // one trailing slash is dropped
  auto ctx = Context::Background();
  // The explicit length of 11 keeps the NUL byte and what follows it (6 + 1 + 4), which shows that
  // the body is sent by length and not as a C string.
  ASSERT_TRUE(client.PutSlot(ctx, kToken, std::string("sealed\0slot", 11)));
  // Taken before any further request, because the fake keeps the headers of the latest one only.
  auto headers = relay.LastHeaders();
  EXPECT_EQ(relay.Slot(kToken), std::string("sealed\0slot", 11));
  auto header = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(header("Content-Length"), "11");

  // Only photo 2 is stored. Number 0 and GetBlob both ask without `n`, which the fake reads as
  // photo 1, so both get a 404 and report nothing there.
  relay.PutPhoto(kToken, 2, "second");
  EXPECT_TRUE(IsNothing(client.GetPhoto(ctx, kToken, 0).error()));
  EXPECT_TRUE(IsNothing(client.GetBlob(ctx, kToken).error()));
  EXPECT_EQ(*client.GetPhoto(ctx, kToken, 2), "second");
  EXPECT_EQ(relay.LastHeaders().count("Content-Type"), 0u);
  EXPECT_TRUE(client.DeletePhoto(ctx, kToken, 2));
  EXPECT_FALSE(relay.HasPhoto(kToken, 2));
  EXPECT_TRUE(client.DeletePhoto(ctx, kToken, 2)) << "a photo already gone counts as deleted";
  // Photo 1 was never stored, so this 404 also counts as a successful delete.
  EXPECT_TRUE(client.DeleteBlob(ctx, kToken));
  EXPECT_EQ(
      relay.Requests(),
      (std::vector<std::string>{"PUT /v1/slot", "GET /v1/blob", "GET /v1/blob", "GET /v1/blob?n=2",
                                "DELETE /v1/blob?n=2", "DELETE /v1/blob?n=2", "DELETE /v1/blob"}));
}

TEST(RelayTest, UnexpectedStatusesQuoteTheRelay) {
  FakeRelay relay;
  // Returning true from the hook skips the fake's own answer, including its token check.
  relay.SetHook([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "PUT") {
      // Even a success status is an error here, since PutSlot does not take 200 for the fake's
      // usual 204. The spaces and newline around the body are trimmed in the message.
      res.status = 200;
      res.set_content("  slot already open\n", "text/plain");
    } else if (req.method == "GET") {
      res.status = 500;
      res.set_content(std::string(600, 'x'), "text/plain");
    } else {
      res.status = 403;
      res.set_content("", "text/plain");
    }
    return true;
  });
  Client client = MakeClient(relay.url());
  auto ctx = Context::Background();
  EXPECT_EQ(client.PutSlot(ctx, kToken, "e").error().text(),
            "PUT /v1/slot: relay said 200 OK: slot already open");
  // Of the 600-byte body only the first 512 bytes are quoted, which bounds the length of an error.
  EXPECT_EQ(client.GetPhoto(ctx, kToken, 3).error().text(),
            "GET /v1/blob?n=3: relay said 500 Internal Server Error: " + std::string(512, 'x'));
  // An empty body still leaves the colon and space at the end.
  EXPECT_EQ(client.DeleteBlob(ctx, kToken).error().text(),
            "DELETE /v1/blob: relay said 403 Forbidden: ");
  // The token never shows in what the caller may log.
  EXPECT_EQ(client.GetBlob(ctx, kToken).error().text().find(kToken), std::string::npos);
}

TEST(RelayTest, EnvelopeSizeLimit) {
  FakeRelay relay;
  Client client = MakeClient(relay.url());
  auto ctx = Context::Background();
  // The limit is inclusive: exactly kMaxEnvelope bytes pass and one more is refused. The expected
  // text spells the number out, so it must change along with the constant.
  relay.PutPhoto(kToken, 1, std::string(kMaxEnvelope, 'e'));
  auto at_limit = client.GetBlob(ctx, kToken);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->size(), kMaxEnvelope);
  relay.PutPhoto(kToken, 1, std::string(kMaxEnvelope + 1, 'e'));
  auto over = client.GetBlob(ctx, kToken);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "envelope is over the 10485760 byte limit");
}

TEST(RelayTest, BrokenAnswersAreErrors) {
  // The first answer promises 100 bytes and delivers 10, so the failure comes after the status and
  // is reported as reading the envelope. The other two fail before there is a valid status and
  // carry the method and path instead.
  struct Case {
    const char* name;
    std::string answer;
    std::string want_prefix;
  } cases[] = {
      {"body shorter than its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b",
       "reading the envelope: "},
      {"connection closed before a status", "", "GET /v1/blob: "},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "GET /v1/blob: "},
  };
  for (const auto& c : cases) {
    RawServer server(c.answer);
    auto r = MakeClient(server.url()).GetBlob(Context::Background(), kToken);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.want_prefix)) << c.name << ": " << r.error().text();
  }
}

TEST(RelayTest, OnlyHttpsOrLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://relay.example", true},
      {"https://relay.example/base/", true},
      {"http://127.0.0.1:9", true},
      {"http://localhost:9", true},
      {"http://[::1]:9", true},
      {"http://relay.example", false},
      {"http://127.0.0.1.example", false},
      {"ftp://127.0.0.1", false},
      {"", false},
      {"relay.example", false},
  };
  for (const auto& c : cases) {
    auto r = CheckBaseURL(c.url);
    EXPECT_EQ(bool(r), c.ok) << c.url;
    // The error is read only when there is one; a wrongly accepted address has already been
    // reported by the check above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text(), Format("relay address %q must use https", c.url));
    }
  }
  // The client refuses too, before anything is sent.
  auto r = MakeClient("http://relay.example").GetBlob(Context::Background(), kToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "building the /v1/blob request: relay address \"http://relay.example\" must use https");
}

TEST(RelayTest, AwaitFollowsItsSchedules) {
  // First-photo waits start at 1 s and grow by a factor of 1.6 up to 8 s: 6.5536 s would be
  // followed by about 10.5 s, so it is capped. After a lead-in the waits are 8 s from the start.
  // Further photos start at 8 s and grow by 1.3 up to 20 s: 17.576 s would lead to about 22.8 s.
  struct Case {
    const char* name;
    Duration first_wait;
    bool further;
    std::vector<Duration> want;
    // Of eight waits the last is cancelled, so seven are followed by a poll. Without a lead-in
    // there is also a poll before the first wait, which makes 8; a lead-in comes before the first
    // poll, which leaves 7.
    size_t tries;
  } cases[] = {
      {"first photo, no lead-in",
       0s,
       false,
       {1000ms, 1600ms, 2560ms, 4096ms, 6553600us, 8s, 8s, 8s},
       8},
      {"first photo after the phone service's lead-in",
       6s,
       false,
       {6s, 8s, 8s, 8s, 8s, 8s, 8s, 8s},
       7},
      {"further photo", 0s, true, {8s, 10400ms, 13520ms, 17576ms, 20s, 20s, 20s, 20s}, 8},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    RecordingSleeper sleeper;
    Client client = MakeClient(relay.url(), sleeper.Fn());
    auto ctx = Context::WithCancel(Context::Background());
    auto r =
        c.further ? client.AwaitPhoto(ctx, kToken, 4) : client.AwaitBlob(ctx, kToken, c.first_wait);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(IsNothing(r.error())) << c.name << ": " << r.error().text();
    // Must stop the test on a mismatch, because the loop below indexes `waits` by the expected
    // size.
    ASSERT_EQ(sleeper.waits.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Growth is computed in floating point and truncated to nanoseconds.
      EXPECT_LE(std::chrono::abs(sleeper.waits[i] - c.want[i]), 1ns) << c.name << " wait " << i;
    }
    EXPECT_EQ(relay.Requests().size(), c.tries) << c.name;
  }
}

TEST(RelayTest, AwaitReturnsThePhotoOnceItArrives) {
  FakeRelay relay;
  RecordingSleeper sleeper;
  // The photo is stored after the third wait is recorded but before the sleeper returns, so the
  // poll that follows is the first to see it.
  sleeper.after_wait = [&](size_t n) {
    if (n == 3) relay.PutPhoto(kToken, 1, "the photo");
  };
  Client client = MakeClient(relay.url(), sleeper.Fn());
  auto r = client.AwaitBlob(Context::WithCancel(Context::Background()), kToken, 6s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "the photo");
  // Tries at 6 s, 14 s and 22 s: the third finds it.
  EXPECT_EQ(relay.Requests().size(), 3u);
  EXPECT_EQ(sleeper.waits, (std::vector<Duration>{6s, 8s, 8s}));
}

TEST(RelayTest, GivingUpReportsTheLastRelayFailure) {
  FakeRelay relay;
  // Atomic because the hook runs on the server's threads.
  std::atomic<int> calls = 0;
  // 500, then 404 (clears it), then 500 again as the last answer.
  relay.SetHook([&](const httplib::Request&, httplib::Response& res) {
    int n = ++calls;
    res.status = n == 2 ? 404 : 500;
    res.set_content(n == 2 ? "" : "down " + std::to_string(n), "text/plain");
    return true;
  });
  RecordingSleeper sleeper;
  // Polls come at once, after wait 1 and after wait 2; wait 3 cancels. The last answer is
  // therefore call 3, "down 3".
  sleeper.limit = 3;
  auto r = MakeClient(relay.url(), sleeper.Fn())
               .AwaitPhoto(Context::WithCancel(Context::Background()), kToken, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "gave up waiting for the capture: GET /v1/blob?n=2: relay said 500 Internal Server "
            "Error: down 3");

  // A relay that went away: the last transport error is wrapped.
  RawServer gone("");
  RecordingSleeper again;
  again.limit = 2;
  auto t = MakeClient(gone.url(), again.Fn())
               .AwaitBlob(Context::WithCancel(Context::Background()), kToken, 0s);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with("gave up waiting for the capture: GET /v1/blob: "))
      << t.error().text();
  EXPECT_FALSE(IsNothing(t.error()));
}

// A 404 after a failure means the relay is fine again: nothing to report.
TEST(RelayTest, NothingAfterAFailureClearsIt) {
  FakeRelay relay;
  std::atomic<int> calls = 0;
  relay.SetHook([&](const httplib::Request&, httplib::Response& res) {
    // The limit of 3 gives three polls, answered 500, 404 and 404.
    res.status = ++calls == 1 ? 500 : 404;
    return true;
  });
  RecordingSleeper sleeper;
  sleeper.limit = 3;
  auto r = MakeClient(relay.url(), sleeper.Fn())
               .AwaitBlob(Context::WithCancel(Context::Background()), kToken, 0s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNothing(r.error())) << r.error().text();
}

// The failure the cancellation itself causes says nothing about the relay.
TEST(RelayTest, CancellationDuringAPollIsNotARelayFailure) {
  FakeRelay relay;
  auto ctx = Context::WithCancel(Context::Background());
  // The delay holds the 404 back until the client has seen the cancellation. Without it the 404
  // could arrive first and give the same result for another reason.
  relay.SetHook([&](const httplib::Request&, httplib::Response& res) {
    ctx.Cancel();
    std::this_thread::sleep_for(2s);
    res.status = 404;
    return true;
  });
  auto r = MakeClient(relay.url()).AwaitBlob(ctx, kToken, 0s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNothing(r.error())) << r.error().text();
}

TEST(RelayTest, CancellationEndsARequestInFlight) {
  FakeRelay relay;
  auto ctx = Context::WithCancel(Context::Background());
  relay.SetHook([&](const httplib::Request&, httplib::Response& res) {
    ctx.Cancel();
    std::this_thread::sleep_for(2s);  // the client must not wait for this
    res.status = 404;
    return true;
  });
  auto r = MakeClient(relay.url()).GetBlob(ctx, kToken);
  ASSERT_FALSE(r);
  // A single request reports the cancellation itself, while AwaitBlob above turns it into
  // "nothing". The code must survive the added path prefix, as the next check shows.
  EXPECT_EQ(r.error().text(), "GET /v1/blob: context canceled");
  EXPECT_TRUE(r.error().Is(codes::kCanceled));
}

}  // namespace
}  // namespace pellinor::relay
