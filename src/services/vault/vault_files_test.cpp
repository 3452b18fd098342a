// The "/vault-file/" route through the real loopback transport, which links
// open, and revealing files.
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testing/huge_input.h"
#include "picture/testing/make_heic.h"
#include "services/vault/vault_test_fixture.h"
#include "services/vault/web_link.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/transport.h"

// The test pictures are encoded with libx265, which keeps one encoder buffer
// until exit; the sanitizer build should still report leaks of our own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265\n"; }

namespace pellinor::services::testing {
namespace {

// These tests cover two ways a note's content reaches outside the app: pictures fetched over HTTP
// from the open vault, and links or files handed to the shell. Route tests run a transport on
// loopback and send it requests, or call the middleware directly when they need a fake clock or a
// memory cap. The middleware asks for the vault again on each request, so a test opens the route
// by assigning current_ after the server is already running. Links tests call the service and then
// read what the fake shell recorded as opened or revealed.
constexpr std::string_view kPage = "<!doctype html><title>page</title>";

// Gives each test its own running server, with no vault behind the route until the test sets
// current_.
class Route : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    // One known page makes it visible when the middleware lets a request through: the answer is
    // then this text and not one from the vault route.
    shell::AssetTable assets{{"/index.html", shell::Asset{"text/html; charset=utf-8", kPage}}};
    transport_ =
        std::make_unique<shell::Transport>(bridge_, hub_, assets, shell::Transport::Options{});
    // The lambda reads current_ at request time. While it is null, VaultAccessOf returns null and
    // the route answers 404, so the server can start before any vault exists.
    transport_->SetMiddleware(VaultFileMiddleware([this] { return VaultAccessOf(current_); }));
    ASSERT_TRUE(transport_->Start());
  }
  void TearDown() override {
    // The server stops before current_ is cleared, because requests read that pointer without a
    // lock. The extra reference to the service is dropped before the base fixture cleans up.
    transport_->Stop();
    current_.reset();
    VaultFixture::TearDown();
  }

  // Each call makes its own client, so several threads may call this at once. The result is false
  // when no answer arrived, which is why callers assert it before reading the status.
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", transport_->port());
    return cli.Get(path, {{"Authorization", "Bearer " + transport_->secret()}});
  }

  shell::Bridge bridge_;
  shell::EventHub hub_;
  // Members are destroyed in reverse order, so declaring this after bridge_ and hub_ makes the
  // transport go before the two objects it was built with.
  std::unique_ptr<shell::Transport> transport_;
  std::shared_ptr<VaultService> current_;
};

TEST_F(Route, ServesImagesOfTheOpenVaultOnly) {
  auto no_vault = Get("/vault-file/notes/a.PNG");
  ASSERT_TRUE(no_vault);
  EXPECT_EQ(no_vault->status, 404);
  EXPECT_EQ(no_vault->body, "no vault is open");

  // The file outside has an image extension on purpose: a refusal must then come from the path
  // check and not from the "not an image" check.
  fs::path outside = tmp_->path() / "outside";
  WriteText(outside / "secret.png", "secret picture");
  WriteText(vault_dir_ / "notes/a.PNG", "png bytes");
  WriteText(vault_dir_ / "notes/My Pic.jpg", "jpeg bytes");
  WriteText(vault_dir_ / "notes/a.md", "a note");
  fs::create_symlink(outside / "secret.png", vault_dir_ / "notes/leak.png");
  fs::create_directory_symlink(outside, vault_dir_ / "notes/out");
  // This link also has an absolute target, but one inside the vault, and it is served. What counts
  // is where a link ends, not that it is a link.
  fs::create_symlink(vault_dir_ / "notes/a.PNG", vault_dir_ / "notes/inside.png");
  OpenAndIndex();
  current_ = svc_;

  // The type is compared for 200 answers only, so refusals leave it empty. The table also fixes
  // the order of the checks: "/vault-file/notes" is an existing folder and still gets "not an
  // image", while a missing name with an image extension gets 404.
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"/vault-file/notes/a.PNG", 200, "png bytes", "image/png"},
      {"/vault-file/notes/My%20Pic.jpg", 200, "jpeg bytes", "image/jpeg"},
      {"/vault-file/notes/inside.png", 200, "png bytes", "image/png"},
      {"/vault-file/notes/a.md", 403, "not an image", ""},
      {"/vault-file/", 404, "no file requested", ""},
      {"/vault-file/notes/missing.png", 404, "not found", ""},
      {"/vault-file/../outside/secret.png", 403, "path escapes the vault", ""},
      {"/vault-file/%2e%2e/outside/secret.png", 403, "path escapes the vault", ""},
      {"/vault-file/notes/%2E%2E/%2e%2e/outside/secret.png", 403, "path escapes the vault", ""},
      {"/vault-file/notes/leak.png", 403, "path escapes the vault", ""},
      {"/vault-file/notes/out/secret.png", 403, "path escapes the vault", ""},
      // No file name holds a NUL byte: the note before it is not served as a picture.
      // The vault refuses a NUL byte (the system would cut the name there).
      {"/vault-file/notes/a.md%00.png", 403, "path escapes the vault", ""},
      {"/vault-file/notes", 403, "not an image", ""},
      {"/vault-file", 404, "not found", ""},  // not the route: the page's assets answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (c.status == 200) {
      // The bodies are plain text, so the expected type follows from the file name, and a.PNG
      // shows that the case of the extension does not matter.
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
      // The header tells a browser to keep to the declared type instead of guessing one from the
      // bytes.
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }

  // Other requests pass through to the page's assets untouched.
  auto page = Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kPage);
}

// Web views draw no HEIF: frames and phone photos go to the page as JPEG, through
// the same path checks, and a picture rewritten in place is converted afresh.
TEST_F(Route, HeifPicturesGoToThePageAsJpeg) {
  using picture::testing::MakeHeic;
  using picture::testing::Rgba;
  // Builds a pixel callback that gives the same colour at every position. The colour is captured
  // by value, so the callback stays valid after solid returns.
  auto solid = [](Rgba c) { return [c](int, int) { return c; }; };
  fs::path outside = tmp_->path() / "outside";
  // A real picture, which would convert without trouble, so the 403 for the link to it can only be
  // the path check at work.
  WriteText(outside / "secret.heic", MakeHeic(16, 16, false, solid({0, 0, 0, 255})));
  WriteText(vault_dir_ / "notes/frame.HEIC", MakeHeic(32, 16, false, solid({220, 30, 30, 255})));
  WriteText(vault_dir_ / "notes/broken.heic", "not a picture");
  fs::create_symlink(outside / "secret.heic", vault_dir_ / "notes/leak.heic");
  OpenAndIndex();
  current_ = svc_;

  auto first = Get("/vault-file/notes/frame.HEIC");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(first->get_header_value("X-Content-Type-Options"), "nosniff");
  // A JPEG stream starts with the marker FF D8, followed by the FF that begins the next marker.
  ASSERT_EQ(first->body.substr(0, 3), "\xFF\xD8\xFF");
  // Equal bodies do not tell a cached answer from a repeated conversion. They show that the output
  // is stable, which gives the comparison after the rewrite its meaning.
  auto again = Get("/vault-file/notes/frame.HEIC");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, first->body);

  // A new picture under the same name: never the cached one.
  WriteText(vault_dir_ / "notes/frame.HEIC", MakeHeic(64, 16, false, solid({30, 40, 210, 255})));
  // The picture went from 32x16 red to 64x16 blue, so a fresh conversion cannot produce the
  // earlier bytes.
  auto rewritten = Get("/vault-file/notes/frame.HEIC");
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(rewritten->status, 200);
  EXPECT_NE(rewritten->body, first->body);

  // The name passes the extension check and only the decoding fails. The page gets a general
  // message, while the decoder's reason goes to the log with the note path.
  auto broken = Get("/vault-file/notes/broken.heic");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, "could not read the picture");
  // One local copy, so that begin and end belong to the same list and a failure prints the lines
  // that were searched.
  auto log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("vault-file notes/broken.heic: reading HEIF: ");
  })) << ::testing::PrintToString(log);

  auto leak = Get("/vault-file/notes/leak.heic");
  ASSERT_TRUE(leak);
  EXPECT_EQ(leak->status, 403);
  EXPECT_EQ(leak->body, "path escapes the vault");
}

// A small file that declares a small picture and codes a huge one: refused on
// its coded size, never decoded, by a process whose memory is capped.
TEST_F(Route, APictureCodedLargerThanItDeclaresIsRefused) {
  using picture::testing::MakeHeic;
  auto plain = MakeHeic(64, 48, false, [](int, int) {
    return picture::testing::Rgba{9, 9, 9, 255};
  });
  // The declared 100x100 is 10000 pixels and would pass the limit of 50000000. The coded
  // 16000x16000 is 256000000, the number expected in the log below, so the limit is shown to apply
  // to the coded size.
  WriteText(vault_dir_ / "notes/lie.heic",
            picture::testing::LyingAboutItsSize(plain, 100, 100, 16000, 16000));
  OpenAndIndex();
  auto middleware = VaultFileMiddleware([this] { return VaultAccessOf(svc_); });
  // All that is to be checked travels back in the one returned string: status, body and the log
  // lines about this picture. An empty answer from the middleware becomes "passed on".
  std::string answer = pellinor::testing::UnderMemoryLimit([&] {
    auto r = middleware({"GET", "/vault-file/notes/lie.heic", "/vault-file/notes/lie.heic", {}});
    std::string out = r ? std::to_string(r->status) + " " + r->body : "passed on";
    for (const auto& l : Log())
      if (l.starts_with("vault-file notes/lie.heic: ")) out += "\n" + l;
    return out;
  });
  // Comparing the whole string also shows that the refusal is logged once, since a second line
  // about the picture would be appended.
  EXPECT_EQ(answer,
            "500 could not read the picture\n"
            "vault-file notes/lie.heic: reading HEIF: a picture of 256000000 pixels is more than "
            "50000000");
}

// Pictures of a strip load at once: requests for one picture that is being
// converted wait for that conversion instead of decoding it again.
TEST_F(Route, RequestsForOnePictureShareOneConversion) {
  // These bytes need not be HEIF, because the test supplies its own converter below.
  WriteText(vault_dir_ / "notes/frame.heic", "heif bytes");
  OpenAndIndex();
  current_ = svc_;
  std::mutex mu;
  std::condition_variable cv;
  int conversions = 0;
  // The empty second argument stands where other tests pass a clock; the third replaces the HEIF
  // converter.
  transport_->SetMiddleware(VaultFileMiddleware([this] { return VaultAccessOf(current_); }, {},
                                                [&](std::string_view heif) -> Result<std::string> {
                                                  // The lock guards the count, and waiting releases
                                                  // it, so a second conversion could enter, raise the
                                                  // count to 2 and wake the first. When requests share
                                                  // properly nobody does, and the test takes about
                                                  // three seconds.
                                                  std::unique_lock lock(mu);
                                                  ++conversions;
                                                  cv.notify_all();
                                                  // A second conversion of the picture would arrive
                                                  // here meanwhile; the wait ends early only if one
                                                  // does.
                                                  cv.wait_for(lock, std::chrono::seconds(3),
                                                              [&] { return conversions > 1; });
                                                  return "jpeg of " + std::string(heif);
                                                }));
  // Sized before the threads start, so the references they hold stay valid. Each thread writes its
  // own element and needs no lock.
  std::vector<std::string> got(4);
  std::vector<std::thread> requests;
  for (auto& r : got)
    requests.emplace_back([&] {
      auto res = Get("/vault-file/notes/frame.heic");
      r = res ? std::to_string(res->status) + " " + res->body : "no answer";
    });
  // After the joins no request is running, so the count and the answers can be read without the
  // mutex.
  for (auto& t : requests) t.join();
  // A request that arrives after the conversion has ended must reuse its result too, or the count
  // would be 2.
  EXPECT_EQ(conversions, 1);
  for (const auto& r : got) EXPECT_EQ(r, "200 jpeg of heif bytes");
}

TEST_F(Route, SlowRequestsAreLogged) {
  WriteText(vault_dir_ / "a.png", "png");
  OpenAndIndex();
  // A fake clock that moves only when read. Two successive readings are 153.2 ms apart, whatever
  // the real time taken, and the log gives that as 153ms.
  auto t = std::chrono::steady_clock::time_point{};
  auto middleware = VaultFileMiddleware(
      [this] { return VaultAccessOf(svc_); },
      [&] {
        t += std::chrono::microseconds(153200);  // between the two readings of a request
        return t;
      });
  auto answer = middleware({"GET", "/vault-file/a.png", "/vault-file/a.png", {}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(Logged("vault-file a.png served in 153ms (slow)"));

  // The second middleware continues the same t, which does no harm because only the difference
  // between readings matters. At 49 ms a request must add no line to this count.
  size_t lines = Log().size();
  auto fast = VaultFileMiddleware([this] { return VaultAccessOf(svc_); },
                                  [&] {
                                    t += std::chrono::milliseconds(49);
                                    return t;
                                  });
  ASSERT_TRUE(fast({"GET", "/vault-file/missing.png", "/vault-file/missing.png", {}}));
  EXPECT_EQ(Log().size(), lines);
  // A path outside the route gives an empty result, which leaves the request to the page's assets.
  // The missing picture above did get an answer, a 404.
  EXPECT_FALSE(fast({"GET", "/index.html", "/index.html", {}}));
}

TEST(WebLinks, OnlyWebAndMailLinksOpen) {
  // The accepted cases show what is rewritten: outer spaces go and the scheme becomes lower case,
  // but "Example.com" keeps its capital. Of the mail fields, subject, body, cc and bcc stay in
  // their order and spelling, while attach and the fragment are dropped. A link without a scheme
  // is refused with an empty name before the colon.
  struct Case {
    std::string link;
    std::string want;  // the link opened, or the refusal
    bool ok;
  } cases[] = {
      {"  HTTPS://Example.com/a?b=1#top ", "https://Example.com/a?b=1#top", true},
      {"http://example.com", "http://example.com", true},
      {"mailto:ann@example.com", "mailto:ann@example.com", true},
      {"mailto:ann@example.com?subject=Hi&attach=/etc/passwd&BODY=x%20y&cc=b@x.org&bcc=c@x.org#f",
       "mailto:ann@example.com?subject=Hi&BODY=x%20y&cc=b@x.org&bcc=c@x.org", true},
      {"https://example.com/a b", "that link has spaces in it, so it was not opened", false},
      {"https://exa%zzmple.com", "that link could not be read, so it was not opened", false},
      {"https://", "that link has no address in it, so it was not opened", false},
      {"https:///path", "that link has no address in it, so it was not opened", false},
      {"mailto:", "that email link has no address in it, so it was not opened", false},
      {"mailto:?subject=x", "that email link has no address in it, so it was not opened", false},
      {"ftp://example.com/f", "only web and email links open from a note, not \"ftp:\"", false},
      {"file:///etc/passwd", "only web and email links open from a note, not \"file:\"", false},
      {"javascript:alert(1)", "only web and email links open from a note, not \"javascript:\"",
       false},
      {"example.com/page", "only web and email links open from a note, not \":\"", false},
  };
  for (const auto& c : cases) {
    auto got = WebLinkAllowed(c.link);
    EXPECT_EQ(bool(got), c.ok) << c.link;
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.link;
  }
}

using Links = VaultFixture;

// Without a window the page opens a link itself, but only the link as checked.
TEST_F(Links, WebLinksGoBackCheckedToThePageWithoutAWindow) {
  OpenAndIndex();
  // An empty string means the shell has taken the link and the page has nothing left to open.
  EXPECT_EQ(*Svc().OpenWebLink("https://example.com/x"), "");
  EXPECT_EQ(shell_.opened().size(), 1u);
  shell_.set_has_window(false);
  struct Case {
    std::string link, want;
    bool ok;
  } cases[] = {
      {" https://example.com/x ", "https://example.com/x", true},
      {"mailto:a@example.com?attach=/etc/passwd&subject=hi", "mailto:a@example.com?subject=hi",
       true},
      {"ftp://x", "only web and email links open from a note, not \"ftp:\"", false},
  };
  for (const auto& c : cases) {
    auto got = Svc().OpenWebLink(c.link);
    EXPECT_EQ(bool(got), c.ok) << c.link;
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.link;
  }
  // Still the one link opened while there was a window: no call in the loop reached the shell.
  EXPECT_EQ(shell_.opened().size(), 1u);
}

TEST_F(Links, OpeningAndRevealingGoThroughTheShell) {
  WriteText(vault_dir_ / "a.md", "alpha");
  WriteText(vault_dir_ / "a.assets/reel/x.jpg", "jpg");
  OpenAndIndex();

  EXPECT_EQ(Svc().OpenWebLink("ftp://x").error().text(),
            "only web and email links open from a note, not \"ftp:\"");
  EXPECT_TRUE(shell_.opened().empty());
  ASSERT_TRUE(Svc().OpenWebLink("https://example.com/x"));
  EXPECT_EQ(shell_.opened().back(), "https://example.com/x");

  // The file does not exist either, so the answer shows that the extension is checked before the
  // file is looked for.
  EXPECT_EQ(Svc().OpenCapture("notes.txt").error().text(), "not an image: notes.txt");
  EXPECT_EQ(Svc().OpenCapture("a.assets/reel/gone.jpg").error().text(),
            "capture not found: a.assets/reel/gone.jpg");
  // The system would open the file named up to the NUL byte: the note itself.
  EXPECT_EQ(Svc().OpenCapture(std::string("a.md\0.jpg", 9)).error().text(),
            "note path must not contain a NUL byte: \"a.md\\x00.jpg\"");
  // Only the web link was opened; the three refused captures never reached the shell. The explicit
  // length 9 above keeps the NUL byte and the ".jpg" after it, where a plain literal would end at
  // "a.md".
  EXPECT_EQ(shell_.opened().size(), 1u);
  ASSERT_TRUE(Svc().OpenCapture("a.assets/reel/x.jpg"));
  // The page names captures relative to the vault, and the shell receives the full path.
  EXPECT_EQ(shell_.opened().back(), (vault_dir_ / "a.assets/reel/x.jpg").native());
  // A failure in the shell must come back to the caller with its own text.
  shell_.set_open_result(Fail("no application for it"));
  EXPECT_EQ(Svc().OpenCapture("a.assets/reel/x.jpg").error().text(), "no application for it");

  ASSERT_TRUE(Svc().RevealInFileManager("a.md"));
  ASSERT_EQ(shell_.revealed().size(), 1u);
  EXPECT_EQ(shell_.revealed()[0], std::make_pair((vault_dir_ / "a.md").native(), true));
  ASSERT_TRUE(Svc().DeleteNote("a.md"));
  EXPECT_EQ(Svc().RevealInFileManager("a.md").error().text(), "a.md is not there any more");
}

}  // namespace
}  // namespace pellinor::services::testing
