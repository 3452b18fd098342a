/*
 * Exercises version comparison, the channel table, the install folder checks, whole update runs
 * and artefact verification. For a whole run, a Rig sets up a small install whose program is a
 * shell script, a Feed serves a manifest and a tar built and signed in memory, and CheckAndInstall
 * leaves the swap to a helper process. Order matters there: Offer comes before Check or
 * CheckAndInstall, and WaitForHelper comes before the swapped folder is inspected, because the
 * helper works on after CheckAndInstall has returned. The verification tests call VerifyArtifact
 * directly and hold its verdict against libsodium's.
 */
#include "updater/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "gtest/gtest.h"
#include "updater/component.h"

namespace pellinor::updater {
namespace {

namespace fs = std::filesystem;

// Parts are compared as numbers, not as text, so 1.2.10 is above 1.2.9. Rows where one side does
// not parse expect true even against a far higher version, as with 1.2 and 9.9.9. The false
// expected for " 1.2.3 " against 1.2.4 also proves that the spaces are trimmed: text that did not
// parse would have given true.
TEST(Version, Comparison) {
  struct Case {
    const char* a;
    const char* b;
    bool at_least;
  } cases[] = {
      {"1.2.10", "1.2.9", true}, {"1.2.9", "1.2.10", false}, {"v1.2.3", "1.2.3", true},
      {"1.2.3", "v1.2.3", true}, {"2.0.0", "1.9.9", true},   {"1.9.9", "2.0.0", false},
      {"1.3.0", "1.2.99", true}, {"1.2.3", "1.3.0", false},  {" 1.2.3 ", "1.2.4", false},
      {"1.2", "9.9.9", true},    {"1.2.3.4", "9.9.9", true}, {"9.9.9", "1.2", true},
      {"x.y.z", "1.0.0", true},  {"1.0.0", "", true},        {"1..0", "2.0.0", true},
      {"1.0.-1", "2.0.0", true}, {"0.0.0", "0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VersionAtLeast(c.a, c.b), c.at_least) << c.a << " vs " << c.b;
  ASSERT_TRUE(SplitVersion("v10.20.30"));
  EXPECT_EQ(SplitVersion("v10.20.30")->minor, 20);
  // One leading v is dropped; the second is then not a digit, so the text does not parse.
  EXPECT_FALSE(SplitVersion("vv1.2.3"));
}

TEST(Version, VerifyAttempt) {
  EXPECT_TRUE(VerifyAttempt("", "1.2.3"));        // running unknown
  EXPECT_TRUE(VerifyAttempt("1.2.3", "1.2.3"));   // took
  EXPECT_TRUE(VerifyAttempt("1.3.0", "1.2.3"));   // newer still
  EXPECT_FALSE(VerifyAttempt("1.2.2", "1.2.3"));  // did not take
  // A staged version that does not parse cannot show that the attempt failed, so the answer is
  // true.
  EXPECT_TRUE(VerifyAttempt("1.2.2", "garbage"));
}

// The manifest address is built from the unfilled template, so the expected text still holds both
// placeholders. Names match exactly: Alpha is unknown and falls back to stable.json, while alpha
// maps to candidate.json.
TEST(Channels, TableAndAddresses) {
  const std::string tmpl = "https://u.example/updates/{{platform}}/{{arch}}/stable.json";
  struct Case {
    const char* channel;
    bool known;
    const char* manifest;
  } cases[] = {
      {"", true, "stable.json"},
      {"beta", true, "stable.json"},
      {"stable", true, "stable.json"},
      {"alpha", true, "candidate.json"},
      {"candidate", true, "candidate.json"},
      {"gamma", false, "stable.json"},
      {"Alpha", false, "stable.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KnownChannel(c.channel), c.known) << c.channel;
    EXPECT_EQ(ManifestURLFor(tmpl, c.channel),
              "https://u.example/updates/{{platform}}/{{arch}}/" + std::string(c.manifest))
        << c.channel;
  }
  EXPECT_EQ(FillFeedTemplate(tmpl),
            Format("https://u.example/updates/linux/%s/stable.json", Arch()));
  auto options = Channels();
  // The list offered to users is shorter than the table of known names: the empty name, stable and
  // candidate are accepted but not listed.
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].id, "beta");
  EXPECT_TRUE(options[0].is_default);
  EXPECT_EQ(options[1].id, "alpha");
  EXPECT_FALSE(options[1].is_default);
}

// ---- install folders

struct Tmp {
  TempDir dir = *TempDir::Create("updater-test-");
  fs::path path() const { return dir.path(); }
};

// Replaces the file if it exists and makes missing parent folders. The mode is set by chmod after
// the write, so the umask does not affect it and 0755 stays exactly 0755.
void Put(const fs::path& file, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes and before anything reads or runs the file.
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), mode);
}

// An install folder whose program exits with `status` when probed.
void MakeInstall(const fs::path& dir, std::string_view version, int status) {
  // The script ignores its arguments, so it ends with the same status whatever flags the probe
  // passes.
  Put(dir / "bin" / "pellinor", Format("#!/bin/sh\nexit %d\n", status), 0755);
  Put(dir / "lib" / "pellinor" / "version", std::string(version) + "\n");
}

TEST(Bundle, FactsOfAnInstallFolder) {
  Tmp t;
  fs::path inst = t.path() / "pellinor";
  MakeInstall(inst, "1.0.0", 0);
  EXPECT_EQ(BundleOf(inst / "bin" / "pellinor"), inst);
  // Fails on the first half of the rule: the folder above the file is not called "bin".
  EXPECT_EQ(BundleOf(t.path() / "elsewhere" / "pellinor"), fs::path());
  // A "bin" folder without the version file is not an install.
  Put(t.path() / "plain" / "bin" / "pellinor", "", 0755);
  EXPECT_EQ(BundleOf(t.path() / "plain" / "bin" / "pellinor"), fs::path());
  EXPECT_EQ(*VersionIn(inst), "1.0.0");
  // Blanks and a line end trim to nothing, which must be an error and not an empty version.
  Put(VersionFile(inst), "  \n");
  auto empty = VersionIn(inst);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), Format("no version in %s", VersionFile(inst).string()));

  EXPECT_EQ(StaleBackup(inst), fs::path());
  fs::create_directory(inst.string() + ".bak");
  EXPECT_EQ(StaleBackup(inst), fs::path(inst.string() + ".bak"));
  // The real folder has to go first, since a link cannot be created over an existing name.
  fs::remove(inst.string() + ".bak");
  fs::create_directory_symlink(t.path(), inst.string() + ".bak");
  EXPECT_EQ(StaleBackup(inst), fs::path());  // a link to a folder does not count
}

TEST(Bundle, CanSelfInstall) {
  Tmp t;
  fs::path inst = t.path() / "pellinor";
  MakeInstall(inst, "1.0.0", 0);
  EXPECT_TRUE(CanSelfInstallAt(inst, ::getuid()).ok);
  EXPECT_EQ(CanSelfInstallAt({}, ::getuid()).reason,
            "Pellinor is not running from an application bundle.");
  EXPECT_EQ(CanSelfInstallAt(t.path() / "missing", ::getuid()).reason,
            "Pellinor cannot read its own application bundle.");
  // The folder belongs to the current user, so asking on behalf of the next user id gives an
  // install owned by another account without needing a second account.
  EXPECT_EQ(
      CanSelfInstallAt(inst, ::getuid() + 1).reason,
      "Pellinor was installed with an administrator password, so it is owned by another account "
      "and cannot replace itself.");
  EXPECT_FALSE(CanSelfInstallAt("/usr", ::getuid()).ok);
  // No probe folder may be left behind.
  for (const auto& e : fs::directory_iterator(t.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pellinor-update-probe-"));
}

// ---- signed artefacts over a loopback feed

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // sodium_init has to run before the other libsodium calls. It returns 1 when the library is
  // already initialised, so only a negative result is a failure and a test can make as many key
  // pairs as it likes.
  Keys() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  // The 12 fixed bytes and the 32 key bytes make 44, which is 60 characters in base64, so the body
  // fits on one line and needs no wrapping.
  std::string Pem() const {
    const unsigned char prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                    0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::string der(reinterpret_cast<const char*>(prefix), sizeof prefix);
    der.append(reinterpret_cast<const char*>(pk), sizeof pk);
    return "-----BEGIN PUBLIC KEY-----\n" + B64(der) + "\n-----END PUBLIC KEY-----\n";
  }
  // Signs the data itself, not a digest of it. The 64 signature bytes become 88 base64 characters,
  // the form the manifest carries.
  std::string Sign(std::string_view data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), sk);
    return B64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  }
  static std::string B64(std::string_view b) {
    std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(b.data()),
                      b.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL that sodium_bin2base64 writes, and it must not end
    // up in the text: 32 bytes need a buffer of 45, of which 44 are characters.
    out.resize(out.size() - 1);
    return out;
  }
};

// The manifest carries a digest as base64 of its 32 raw bytes, not as hex.
std::string Sha256B64(std::string_view data) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return Keys::B64(std::string_view(reinterpret_cast<const char*>(h), sizeof h));
}

struct Entry {
  std::string name;
  std::string body;
  mode_t mode = 0644;
  std::string symlink;  // makes the entry a link to this target
};

// A gzip-compressed tar of the entries, built in memory.
std::string Tarball(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // Here user is the string passed to archive_write_open above, so out must stay alive until
        // the archive is closed. Returning n reports the whole block as taken.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.symlink.c_str());
      archive_entry_set_perm(en, 0777);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, e.mode);
      // The size is part of the entry's header, so it has to be set before archive_write_header.
      archive_entry_set_size(en, la_int64_t(e.body.size()));
    }
    archive_write_header(a, en);
    // A link keeps its target in the header and has no body to write.
    if (e.symlink.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  // Closing pushes the last buffered blocks and the end of the gzip stream into out, so the string
  // is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The two files that make a folder count as an install. The version here is the one inside the
// archive, separate from the one given to Offer, so a test can make them disagree. The status is
// what the new program exits with when probed.
std::vector<Entry> Release(std::string_view version, int status) {
  return {{"bin/pellinor", Format("#!/bin/sh\nexit %d\n", status), 0755},
          {"lib/pellinor/version", std::string(version) + "\n"}};
}

// A loopback feed serving one manifest and one artefact.
class Feed {
 public:
  // The port is bound before the thread starts, so ManifestURL and Offer can use it as soon as the
  // constructor returns.
  Feed() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get("/updates/stable.json",
                [this](const httplib::Request& req, httplib::Response& res) {
                  accept_ = req.get_header_value("Accept");
                  // Until a manifest has been set, the feed answers 204 without a body.
                  if (manifest_.empty()) {
                    res.status = 204;
                    return;
                  }
                  res.set_content(manifest_, "application/json");
                });
    server_.Get("/a.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // Counted ahead of both branches, so a count of zero proves that the download was not even
      // requested.
      artefact_requests_++;
      if (stream_bytes_ == 0) {
        res.set_content(artefact_, "application/gzip");
        return;
      }
      // No length announced: the body runs on until the client hangs up.
      res.set_chunked_content_provider("application/gzip", [this](size_t, httplib::DataSink& sink) {
        static const std::string block(1 << 16, 'z');
        // Blocks are 65536 bytes, so 64 MiB end after 1024 of them. A client that hangs up earlier
        // makes sink.write return false, which ends the body.
        if (sent_ >= stream_bytes_) {
          sink.done();
          return true;
        }
        // Added before the write, so sent_ is what was handed over for sending, not what the
        // client has read.
        sent_ += int64_t(block.size());
        return sink.write(block.data(), block.size());
      });
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Feed() {
    // Stopping makes listen_after_bind return, which lets the thread end. The join has to finish
    // before the members are destroyed, because the handlers use them.
    server_.stop();
    thread_.join();
  }
  std::string ManifestURL() const {
    return Format("http://127.0.0.1:%d/updates/stable.json", port_);
  }

  // Serves the artefact under a manifest for `version`; `fields` override the
  // artefact's keys (an empty value removes one).
  void Offer(std::string_view version, std::string artefact, const Keys& keys,
             const std::map<std::string, std::string>& fields = {}) {
    Json art = {{"url", Format("http://127.0.0.1:%d/a.tar.gz", port_)},
                {"filename", "a.tar.gz"},
                {"filetype", "tar.gz"},
                {"size", artefact.size()},
                {"platform", "linux"},
                {"arch", std::string(Arch())},
                {"digestAlgo", "sha256"},
                {"digest", Sha256B64(artefact)},
                {"signatureAlgo", "ed25519"},
                {"signature", keys.Sign(artefact)}};
    // Overrides come after hashing and signing, so they change only what the manifest says and not
    // the artefact. Values are stored as JSON strings, so a numeric field such as size cannot be
    // replaced this way; a test edits the finished manifest instead.
    for (const auto& [k, v] : fields) {
      if (v.empty())
        art.erase(k);
      else
        art[k] = v;
    }
    manifest_ = DumpJson(
        Json{{"schemaVersion", 1}, {"version", version}, {"artifacts", Json::array({art})}});
    // Moved last, because the size, digest and signature above are all computed from it.
    artefact_ = std::move(artefact);
  }
  void SetManifest(std::string m) { manifest_ = std::move(m); }
  void SetArtefact(std::string a) { artefact_ = std::move(a); }
  // Serves n bytes of filler in place of the artefact, without a length.
  void StreamArtefact(int64_t n) { stream_bytes_ = n; }
  const std::string& accept() const { return accept_; }
  const std::string& manifest() const { return manifest_; }
  int artefact_requests() const { return artefact_requests_; }
  int64_t sent() const { return sent_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // These strings have no lock. Tests set them before a check starts and read accept_ after it has
  // returned, and new tests must keep to that order. The counters below are atomic because a
  // streaming handler may still be running when the client has already given up.
  std::string manifest_, artefact_, accept_;
  std::atomic<int> artefact_requests_ = 0;
  std::atomic<int64_t> stream_bytes_ = 0, sent_ = 0;
};

// An install at 1.0.0 in a temporary user-owned folder, an updater set up for it.
struct Rig {
  // Members are destroyed last to first: the updater goes before the feed it talks to, and the
  // feed's thread is joined before the temporary folder object goes.
  Tmp t;
  Keys keys;
  Feed feed;
  Updater updater;
  // The extra "apps" level gives the install a parent folder of its own, so the scans for scratch
  // folders see only what this rig's update puts there.
  fs::path inst = t.path() / "apps" / "pellinor";
  std::optional<std::string> ready;

  explicit Rig(int64_t max_artifact = kMaxArtifact) {
    MakeInstall(inst, "1.0.0", 0);
    UpdaterConfig c;
    c.running_version = "1.0.0";
    c.manifest_url = feed.ManifestURL();
    c.channel = "beta";
    // The updater gets this rig's public key, so an artefact signed with another pair has to be
    // refused.
    c.public_key_pem = keys.Pem();
    c.install = inst;
    c.swap_helper = PELLINOR_SWAP_HELPER;
    c.probe = {"bin/pellinor", "--probe"};
    c.max_artifact = max_artifact;
    // The helper waits for this process to end: one that has already ended.
    pid_t done = ::fork();
    // The child is a copy of a process that already runs the feed's thread. _exit ends it at once,
    // without exit handlers or a flush of copied buffers. The waitpid that follows reaps it, so
    // not even a zombie is left under that pid.
    if (done == 0) ::_exit(0);
    ::waitpid(done, nullptr, 0);
    c.wait_for = done;
    auto init = updater.Init(c);
    EXPECT_TRUE(init) << init.error().text();
    // The qualified name is the component's release type; plain Release is the function above that
    // builds archive entries. Since ready stays empty until the callback runs, a test can also
    // check that it did not run.
    updater.OnReady([this](const updater::Release& r) { ready = r.version; });
  }

  // The helper removes its scratch folder when it is done.
  void WaitForHelper() {
    // Looks up to 3000 times, 10 ms apart, so it gives up after about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      bool busy = false;
      for (const auto& e : fs::directory_iterator(inst.parent_path()))
        busy |= e.path().filename().string().starts_with(".pellinor-update-");
      if (!busy) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Marks the test as failed but does not stop it, so the checks after the call still run.
    ADD_FAILURE() << "the swap helper did not finish";
  }
  // An unreadable version becomes "?", which equals no expected version, so the comparison fails
  // with a message instead of crashing.
  std::string InstalledVersion() const { return VersionIn(inst).value_or("?"); }
  // Looks once and does not wait: after a refused install the scratch folder must already be gone
  // when CheckAndInstall returns.
  bool NothingStaged() const {
    for (const auto& e : fs::directory_iterator(inst.parent_path()))
      if (e.path().filename().string().starts_with(".pellinor-update-")) return false;
    return true;
  }
};

TEST(Feed, SignedReleaseIsInstalledAndSwappedKeepingBackup) {
  Rig rig;
  rig.feed.Offer("1.1.0", Tarball(Release("1.1.0", 0)), rig.keys);
  auto found = rig.updater.Check();
  ASSERT_TRUE(found) << found.error().text();
  // The Result says whether the check worked, and the optional inside it whether there is a
  // release to install, so both layers are tested before the version is read.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.1.0");
  EXPECT_EQ(rig.feed.accept(), "application/json");

  auto installed = rig.updater.CheckAndInstall();
  ASSERT_TRUE(installed) << installed.error().text();
  // The ready callback has run by the time CheckAndInstall returns, but the swap may still be
  // under way, so the folders are compared only after the wait.
  EXPECT_EQ(rig.ready, "1.1.0");
  rig.WaitForHelper();
  EXPECT_EQ(rig.InstalledVersion(), "1.1.0");
  EXPECT_EQ(*VersionIn(rig.inst.string() + ".bak"), "1.0.0");
  EXPECT_EQ(StaleBackup(rig.inst), fs::path(rig.inst.string() + ".bak"));
}

// The new program exits with 3 when probed. CheckAndInstall still succeeds, because the bad start
// shows only later, in the helper, which must put 1.0.0 back and leave neither the backup nor the
// failed copy behind.
TEST(Feed, NewVersionThatFailsToStartIsRolledBack) {
  Rig rig;
  rig.feed.Offer("1.1.0", Tarball(Release("1.1.0", 3)), rig.keys);
  auto installed = rig.updater.CheckAndInstall();
  ASSERT_TRUE(installed) << installed.error().text();
  rig.WaitForHelper();
  EXPECT_EQ(rig.InstalledVersion(), "1.0.0");
  EXPECT_FALSE(fs::exists(rig.inst.string() + ".bak"));
  EXPECT_FALSE(fs::exists(rig.inst.string() + ".failed"));
}

TEST(Feed, RefusedArtefactsLeaveTheInstallAlone) {
  Keys other;
  // The entries go into the archive, fields alter the manifest, and error is a part of the message
  // expected. Only the tampered row has a wrong digest; the hostile archives and the one with the
  // wrong version are correctly signed, so they reach the checks on their contents.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::map<std::string, std::string> fields;
    bool sign_with_other = false;
    bool tamper = false;
    const char* error;
  } cases[] = {
      {"tampered", Release("1.1.0", 0), {}, false, true, "the digest does not match"},
      {"unsigned",
       Release("1.1.0", 0),
       {{"signature", ""}, {"signatureAlgo", ""}},
       false,
       false,
       "the artefact is not signed"},
      {"other key", Release("1.1.0", 0), {}, true, false, "the signature does not match"},
      {"ecdsa",
       Release("1.1.0", 0),
       {{"signatureAlgo", "ecdsa-p256"}},
       false,
       false,
       "cannot be checked with the built-in key"},
      {"dot-dot entry",
       {{"bin/pellinor", "#!/bin/sh\n", 0755},
        {"lib/pellinor/version", "1.1.0\n"},
        {"../escaped", "x"}},
       {},
       false,
       false,
       "would land outside the install folder"},
      {"nested dot-dot", {{"lib/../../escaped", "x"}}, {}, false, false, "would land outside"},
      {"absolute entry",
       {{"/tmp/escaped-by-update-test", "x"}},
       {},
       false,
       false,
       "would land outside"},
      {"symlink entry", {{"bin/link", "", 0644, "/etc"}}, {}, false, false, "is a link"},
      {"wrong version inside", Release("1.0.5", 0), {}, false, false, "are not version 1.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so nothing one case leaves behind can hide or cause a failure in
    // the next.
    Rig rig;
    std::string tar = Tarball(c.entries);
    rig.feed.Offer("1.1.0", tar, c.sign_with_other ? other : rig.keys, c.fields);
    if (c.tamper) {
      // Same length, one byte changed: the manifest still describes the good file.
      tar[tar.size() / 2] ^= 0x55;
      rig.feed.SetArtefact(tar);
    }
    auto installed = rig.updater.CheckAndInstall();
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().text().find(c.error), std::string::npos)
        << installed.error().text();
    EXPECT_FALSE(rig.ready);
    EXPECT_EQ(rig.InstalledVersion(), "1.0.0");
    EXPECT_TRUE(rig.NothingStaged());
    EXPECT_FALSE(fs::exists(rig.inst.parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists(rig.inst.string() + ".bak"));
  }
  // This path lies outside the rigs' own folders, so one look after the loop covers all the cases.
  EXPECT_FALSE(fs::exists("/tmp/escaped-by-update-test"));
}

// The manifest is not signed, so its size cannot raise what is fetched: a
// stated size over the bound is refused before the download, and a body
// without one stops at the bound.
TEST(Feed, AManifestCannotRaiseTheDownloadBound) {
  constexpr int64_t kBound = 4 << 20;
  struct Case {
    const char* name;
    int64_t size;  // -1 leaves it out
    int requests;
    const char* error;
  } cases[] = {
      {"states 1.5 GiB", int64_t(3) << 29, 0,
       "downloading the update: the manifest states 1610612736 bytes, over the 4194304-byte "
       "limit"},
      {"states nothing", -1, 1, "more than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(kBound);
    // The empty value removes the size from the manifest; the block below puts one back for the
    // case that states it.
    rig.feed.Offer("1.1.0", Tarball(Release("1.1.0", 0)), rig.keys, {{"size", ""}});
    if (c.size >= 0) {
      // Offer would store the size as a string, so the number is written into the parsed manifest
      // instead.
      auto m = *ParseJson(rig.feed.manifest());
      m["artifacts"][0]["size"] = c.size;
      rig.feed.SetManifest(DumpJson(m));
    }
    // A nonzero count switches the feed from the stored artefact to endless-looking filler,
    // sixteen times the bound. With no length announced, the client cannot tell in advance how
    // much will come.
    rig.feed.StreamArtefact(int64_t(64) << 20);
    auto installed = rig.updater.CheckAndInstall();
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().text().find(c.error), std::string::npos)
        << installed.error().text();
    EXPECT_EQ(rig.feed.artefact_requests(), c.requests);
    // Stopped near the bound, not after the 64 MiB on offer (socket buffers
    // hold a few megabytes more).
    EXPECT_LT(rig.feed.sent(), int64_t(24) << 20);
    EXPECT_TRUE(rig.NothingStaged());
    EXPECT_FALSE(rig.ready);
    EXPECT_EQ(rig.InstalledVersion(), "1.0.0");
  }
}

// Gives the 64 raw bytes, unlike Keys::Sign, so that the tests can alter single bits before the
// signature is encoded.
std::string RawSig(const Keys& keys, std::string_view data) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), keys.sk);
  return sig;
}

// The digest is computed from the data given, so it matches a file with the same bytes and the
// verdict then rests on the signature.
Artifact ArtifactFor(std::string_view data, std::string_view sig, std::string_view algo) {
  Artifact a;
  a.digest_algo = "sha256";
  a.digest = Sha256B64(data);
  a.signature_algo = std::string(algo);
  a.signature = Keys::B64(sig);
  return a;
}

// VerifyArtifact takes the 32 raw key bytes, while the updater's configuration takes PEM text.
std::string Pk(const Keys& keys) {
  return std::string(reinterpret_cast<const char*>(keys.pk), sizeof keys.pk);
}

// Pure Ed25519 is checked as the file streams past; its verdict must be
// libsodium's one-shot verdict over the same bytes, for honest signatures and
// for each way of bending one.
TEST(Verify, StreamedEd25519AgreesWithLibsodium) {
  Tmp t;
  Keys keys, other;
  // The group order L, little-endian: S + L is the same scalar, not canonical.
  const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to S, the second half of the signature, byte by byte from the lowest, passing the carry
  // upwards: 0xff + 0xed gives 0x1ec, so 0xec is stored and 1 carried. Both numbers are below
  // 2^253, so the sum fits in 32 bytes and no carry is lost.
  auto plus_l = [&](std::string sig) {
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
      unsigned v = uint8_t(sig[32 + i]) + kL[i] + carry;
      sig[32 + i] = char(v & 0xff);
      carry = v >> 8;
    }
    return sig;
  };
  // Bytes 0 to 31 of a signature are R and 32 to 63 are S, so position 3 bends R and position 40
  // bends S.
  auto flip = [](std::string sig, int at) {
    sig[size_t(at)] ^= 1;
    return sig;
  };
  const std::string msg = "release bytes " + std::string(200000, 'r');
  const std::string good = RawSig(keys, msg);
  struct Case {
    const char* name;
    std::string data;
    std::string sig;
    bool valid;
  } cases[] = {
      {"honest", msg, good, true},
      {"empty file", "", RawSig(keys, ""), true},
      {"one byte changed", msg.substr(0, 100) + "R" + msg.substr(101), good, false},
      {"R changed", msg, flip(good, 3), false},
      {"S changed", msg, flip(good, 40), false},
      {"S plus the group order", msg, plus_l(good), false},
      {"another key's", msg, RawSig(other, msg), false},
      {"all zero", msg, std::string(64, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = t.path() / "artefact";
    Put(f, c.data);
    bool libsodium =
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(c.sig.data()),
                                    reinterpret_cast<const unsigned char*>(c.data.data()),
                                    c.data.size(), keys.pk) == 0;
    // Checks the table itself against libsodium first, so a wrong expectation is not blamed on
    // VerifyArtifact.
    ASSERT_EQ(libsodium, c.valid);
    auto got = VerifyArtifact(f, ArtifactFor(c.data, c.sig, "ed25519"), Pk(keys));
    EXPECT_EQ(bool(got), c.valid) << (got ? "" : got.error().text());
    if (!got) {
      EXPECT_EQ(got.error().text(), "verifying the update: the signature does not match");
    }
  }
  // Random files and keys, honest and with one bit flipped.
  for (int i = 0; i < 40; i++) {
    Keys k;
    std::string data(randombytes_uniform(300000), '\0');
    randombytes_buf(data.data(), data.size());
    std::string sig = RawSig(k, data);
    // Odd rounds flip one of the signature's 512 bits, so 20 of the 40 signatures are honest and
    // 20 are bent.
    if (i % 2) sig[randombytes_uniform(64)] ^= char(1 << randombytes_uniform(8));
    Put(t.path() / "artefact", data);
    bool want = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                            reinterpret_cast<const unsigned char*>(data.data()),
                                            data.size(), k.pk) == 0;
    EXPECT_EQ(bool(VerifyArtifact(t.path() / "artefact", ArtifactFor(data, sig, "ed25519"), Pk(k))),
              want)
        << i;
  }
}

// Runs f in a child whose address space may grow by at most `headroom` bytes
// beyond what it starts with; what f returns, or "<child failed>".
std::string WithMemoryLimit(size_t headroom, const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The first number in statm is the size of the address space in pages. The limit is that size
    // in bytes plus the headroom, so it restricts growth, however large the test program already
    // is.
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = rlim_t(pages * size_t(::sysconf(_SC_PAGESIZE)) + headroom);
    const struct rlimit rl = {limit, limit};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
    // Nothing may leave the child but its exit: an exception would run the
    // rest of the tests in it.
    try {
      std::string out = f();
      if (::write(fds[1], out.data(), out.size()) != ssize_t(out.size())) ::_exit(3);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends only when no write end is open, which is why the parent has just closed its own.
  // Reading comes before waitpid, so a child with more output than the pipe holds cannot block for
  // ever.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed setup, a short write, an exception such as a refused allocation and a crash all end
  // here, so none of them can pass for a verdict.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

// Checking a large artefact holds only a block of it at a time: 128 MiB are
// checked by a process that may grow by 32 MiB.
TEST(Verify, ALargeArtefactIsCheckedInBoundedMemory) {
  Tmp t;
  Keys keys;
  fs::path f = t.path() / "big";
  constexpr int64_t kSize = int64_t(128) << 20;
  Put(f, "");
  // The file has its full length but takes up almost no disk space, and it reads back as zeros.
  ASSERT_EQ(::truncate(f.c_str(), kSize), 0);  // sparse zeros
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const std::string zeros(1 << 20, '\0');
  // Hashes the same 1 MiB block 128 times, which gives the digest of the whole file without
  // holding it in memory here either.
  for (int64_t at = 0; at < kSize; at += int64_t(zeros.size()))
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(zeros.data()),
                              zeros.size());
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, h);
  for (const char* algo : {"ed25519", "ed25519ph"}) {
    SCOPED_TRACE(algo);
    // The signature is over other data, so it must fail, but the digest is replaced below with the
    // file's real one. A digest mismatch is reported ahead of a bad signature, so the expected
    // message also proves that all 128 MiB were hashed correctly.
    Artifact a = ArtifactFor("", RawSig(keys, "something else"), algo);
    a.digest = Keys::B64(std::string_view(reinterpret_cast<const char*>(h), sizeof h));
    std::string got = WithMemoryLimit(size_t(32) << 20, [&] {
      auto r = VerifyArtifact(f, a, Pk(keys));
      return r ? std::string("verified") : r.error().text();
    });
    EXPECT_EQ(got, "verifying the update: the signature does not match");
  }
}

}  // namespace
}  // namespace pellinor::updater
