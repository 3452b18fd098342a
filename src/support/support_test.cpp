/*
 * Tests the support code, its Base32 coding, the sealed bundle and the HTTP exchange. The main
 * path seals files, takes the id and key back out of the code alone, opens the envelope with them
 * and unzips the payload, the same way a receiver of code and envelope has to go. The HTTP tests
 * talk to a server on the loopback interface that lives as long as its Loopback object; its
 * handlers are added after it has started but before the first request.
 */
#include "support/support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <thread>

#include "base/ids.h"
#include "crypto/envelope.h"
#include "support/http.h"

namespace pellinor::support {
namespace {

// The archive's entries in order, with their contents and stamps.
struct Entry {
  std::string name;
  std::string data;
  time_t mtime;
  int method;
};

// Reads the entries by index, so the result keeps the archive's order. The archive works on the
// bytes of zip without a copy, so zip has to outlive it. ASSERT cannot be used in a function that
// returns a value, so a failed open gives an empty list, which the caller's size check catches.
std::vector<Entry> Unzip(const std::string& zip) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  std::vector<Entry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, zip_uint64_t(i), 0, &st);
    std::string data(size_t(st.size), '\0');
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    if (!data.empty()) zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    out.push_back({st.name, data, st.mtime, st.comp_method});
  }
  zip_close(za);
  return out;
}

// Id and key are encoded as one run of 38 bytes. Its 304 bits take 61 characters: twelve groups of
// five and one single character. With 12 dashes and "PN-" that makes 76.
TEST(Code, Shape) {
  std::string id(kIDBytes, '\x01'), key(kKeyBytes, '\xfe');
  std::string code = FormatCode(id, key);
  EXPECT_EQ(code.size(), 76u);
  ASSERT_TRUE(code.starts_with("PN-"));
  std::vector<std::string> groups;
  for (size_t at = 3; at <= code.size();) {
    size_t dash = code.find('-', at);
    if (dash == std::string::npos) dash = code.size();
    groups.push_back(code.substr(at, dash - at));
    at = dash + 1;
  }
  ASSERT_EQ(groups.size(), 13u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(groups[i].size(), 5u) << i;
  EXPECT_EQ(groups[12].size(), 1u);
  auto back = ParseCode(code);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, id);
  EXPECT_EQ(back->second, key);
  EXPECT_FALSE(ParseCode("PN-ABCDE"));
  // Right length, but the last character is now 1, which the Base32 alphabet does not have.
  EXPECT_FALSE(ParseCode(code.substr(0, 75) + "1"));
}

TEST(Base32, KnownAnswers) {
  // RFC 4648 test vectors, without padding.
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "MY"},
                                                       {"fo", "MZXQ"},
                                                       {"foo", "MZXW6"},
                                                       {"foob", "MZXW6YQ"},
                                                       {"fooba", "MZXW6YTB"},
                                                       {"foobar", "MZXW6YTBOI"}};
  // Inputs of one to five bytes cover every remainder of a five-byte block. For "f", 0x66, the
  // bits 01100 110 are filled up with two zeros to 01100 11000, that is 12 and 24, so M and Y.
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base32(plain), coded);
    EXPECT_EQ(DecodeBase32(coded), std::string(plain));
  }
  EXPECT_EQ(Base32(std::string(6, '\0')).size(), 10u);
}

TEST(Seal, RoundTripThroughTheCode) {
  // A whole, even second: classic zip timestamps count in steps of two seconds, and the stamps are
  // compared exactly below.
  const SystemTime t =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(10);
  std::vector<File> files{{"Pellinor.log", std::string(50000, 'x') + "end\n"},
                          {"diagnostics.txt", "report\n"},
                          {"crashes/pn-screen-1.ips", ""},
                          {"about.json", "{}"}};
  auto bundle = Seal(files, t);
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->id.size(), 10u);
  auto parsed = ParseCode(bundle->code);
  ASSERT_TRUE(parsed);
  // The id is encoded again, not cut from the code: its 48 bits end inside the tenth character,
  // and in the code the last two bits of that character belong to the key.
  EXPECT_EQ(Base32(parsed->first), bundle->id);
  auto opened = crypto::Open(parsed->second, bundle->id, bundle->envelope);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->metadata, kMetadata);
  auto entries = Unzip(opened->payload);
  ASSERT_EQ(entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(entries[i].name, files[i].name);
    EXPECT_EQ(entries[i].data, files[i].data);
    EXPECT_EQ(entries[i].mtime, std::chrono::system_clock::to_time_t(t)) << files[i].name;
  }
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  EXPECT_LT(opened->payload.size(), 5000u);  // the log's repeats were compressed

  // Another id as context, a flipped byte, or another key: nothing opens.
  EXPECT_FALSE(crypto::Open(parsed->second, "AAAAAAAAAA", bundle->envelope));
  std::string tampered = bundle->envelope;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(crypto::Open(parsed->second, bundle->id, tampered));
  EXPECT_FALSE(crypto::Open(std::string(32, '\0'), bundle->id, bundle->envelope));

  // Two bundles of the same files share neither id nor key.
  auto again = Seal(files, t);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, bundle->id);
  EXPECT_NE(again->code, bundle->code);
}

TEST(Seal, OverTheLimitFailsWhole) {
  // Random bytes do not compress, so the archive stays well over the limit of 1000; repeated text
  // could shrink below it.
  std::vector<File> files{{"Pellinor.log", RandomBytes(4096)}};
  auto b = SealWith(files, SystemTime{}, std::string(6, 'i'), std::string(32, 'k'), 1000);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text().starts_with("the bundle is ")) << b.error().text();
  EXPECT_TRUE(b.error().text().ends_with(" bytes, over the 1000-byte limit")) << b.error().text();
}

class Loopback {
 public:
  // Binds before the thread starts, so that url() knows the port, then waits until the server
  // runs, so that no request or stop() comes too early.
  Loopback() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Loopback() {
    server.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

TEST(Exchange, StatusBodyCapRedirectsAndMethods) {
  Loopback lb;
  std::string put_body, put_type;
  lb.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(10000, 'b'), "text/plain");
  });
  lb.server.Get("/moved",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/big"); });
  lb.server.Put("/put", [&](const httplib::Request& req, httplib::Response& res) {
    put_body = req.body;
    put_type = req.get_header_value("Content-Type");
    res.status = 413;
    res.set_content("too big", "text/plain");
  });
  auto ctx = Context::Background();
  // A 404 is still a successful exchange, with the status left to the caller; the 10000-byte body
  // is cut to 4096.
  auto big = Exchange(ctx, {.url = lb.url("/big")});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->status, 404);
  EXPECT_EQ(big->body.size(), 4096u);

  auto stays = Exchange(ctx, {.url = lb.url("/moved")});
  ASSERT_TRUE(stays);
  EXPECT_EQ(stays->status, 302);
  auto followed = Exchange(ctx, {.url = lb.url("/moved"), .follow_redirects = true});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 404);

  // The body starts with a zero byte and is built with its length, so a step that took it for a C
  // string would lose it.
  auto put = Exchange(ctx, {.method = "PUT",
                            .url = lb.url("/put"),
                            .headers = {{"Content-Type", "application/octet-stream"}},
                            .body = std::string("\0abc", 4)});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 413);
  EXPECT_EQ(put->status_line, "413 Payload Too Large");
  EXPECT_EQ(put_body, std::string("\0abc", 4));
  EXPECT_EQ(put_type, "application/octet-stream");
}

TEST(Exchange, NothingListeningFails) {
  int port;
  {
    Loopback lb;
    // Scheme, host and colon take 7 + 9 + 1 = 17 characters, so the rest is the port. The end of
    // the block stops the server before the port is tried again.
    port = std::stoi(lb.url("").substr(17));
  }
  auto r =
      Exchange(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace pellinor::support
