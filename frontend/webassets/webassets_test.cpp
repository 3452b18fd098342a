#include "webassets/webassets.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <regex>

using namespace pellinor;

namespace {

std::string Gunzip(std::string_view packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = uInt(packed.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

// The page's script, as index.html names it.
std::string ScriptPath() {
  const auto& page = webassets::Page();
  std::string html(page.at("/index.html").bytes);
  std::smatch m;
  if (!std::regex_search(html, m, std::regex(R"re(src="(/assets/index-[^"]+\.js)")re"))) return {};
  return m[1];
}

}  // namespace

TEST(Page, GzipCopiesHoldTheSameBytes) {
  size_t packed = 0;
  for (const auto& [path, asset] : webassets::Page()) {
    if (asset.gzip.empty()) continue;
    ++packed;
    EXPECT_LT(asset.gzip.size(), asset.bytes.size()) << path;
    EXPECT_TRUE(Gunzip(asset.gzip) == asset.bytes) << path;
  }
  std::string script = ScriptPath();
  ASSERT_FALSE(script.empty()) << "index.html names no hashed script";
  EXPECT_FALSE(webassets::Page().at(script).gzip.empty());
  EXPECT_GT(packed, 1u);
}

TEST(Page, ServedCompressedOnceAndCachedByName) {
  shell::Bridge bridge;
  shell::EventHub hub;
  shell::Transport transport(bridge, hub, webassets::Page(), {});
  ASSERT_TRUE(transport.Start());
  httplib::Client cli("127.0.0.1", transport.port());
  cli.set_decompress(false);
  auto get = [&](const std::string& path, std::string accept) {
    httplib::Headers h{{"Authorization", "Bearer " + transport.secret()},
                       {"Host", "127.0.0.1:" + std::to_string(transport.port())},
                       {"Accept-Encoding", std::move(accept)}};
    return cli.Get(path, h);
  };
  std::string script = ScriptPath();
  const auto& asset = webassets::Page().at(script);

  struct Case {
    std::string what;
    std::string accept;
    std::string encoding;  // "": sent as it is
  } cases[] = {
      {"a browser", "gzip, deflate, br", "gzip"},
      {"gzip weighted", "br;q=1.0, gzip;q=0.5", "gzip"},
      {"any coding", "*", "gzip"},
      {"gzip refused", "gzip;q=0, br", ""},
      {"brotli only", "br", ""},
      {"nothing", "identity", ""},
  };
  for (const auto& c : cases) {
    auto res = get(script, c.accept);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 200) << c.what;
    // The build's bytes exactly: nothing was compressed for this request.
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.what;
    EXPECT_TRUE(res->body == (c.encoding.empty() ? asset.bytes : asset.gzip)) << c.what;
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << c.what;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable")
        << c.what;
  }

  // Files whose names stay the same across builds are revalidated.
  auto page = get("/", "gzip");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  auto style = get("/style.css", "gzip");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->status, 200);
  EXPECT_EQ(style->get_header_value("Cache-Control"), "no-cache");
  transport.Stop();
}
