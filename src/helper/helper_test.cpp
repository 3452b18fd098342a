#include "helper/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/format.h"

namespace pellinor::helper {
namespace {

TEST(EnvelopeTest, Decoding) {
  struct Case {
    std::string text;
    bool ok_decode;
    int64_t contract;
    bool ok;
    bool has_data;
    std::string code;
  } cases[] = {
      {R"({"contract":1,"ok":true,"data":{"x":1}})", true, 1, true, true, ""},
      {R"({"ok":false,"contract":1,"error":{"code":"c","message":"m"}})", true, 1, false, false,
       "c"},
      {R"({"contract":2,"ok":true})", true, 2, true, false, ""},
      {R"({})", true, 0, false, false, ""},
      {R"({"contract":1,"ok":true,"data":null})", true, 1, true, true, ""},
      {" \n{\"contract\":1,\"ok\":true}\n", true, 1, true, false, ""},
      {R"({"contract":1,"ok":true}
{"contract":1,"ok":true})",
       false},
      {R"({"event":"progress"} {"contract":1})", false},
      {R"({"contract":"1","ok":true})", false},
      {R"({"contract":1.5,"ok":true})", false},
      {R"({"contract":1,"ok":"yes"})", false},
      {R"({"contract":1,"ok":false,"error":{"code":7}})", false},
      {"", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    auto env = DecodeEnvelope(c.text);
    ASSERT_EQ(bool(env), c.ok_decode) << c.text;
    if (!env) continue;
    EXPECT_EQ(env->contract, c.contract) << c.text;
    EXPECT_EQ(env->ok, c.ok) << c.text;
    EXPECT_EQ(env->data.has_value(), c.has_data) << c.text;
    EXPECT_EQ(env->error ? env->error->code : "", c.code) << c.text;
  }
}

TEST(EnvelopeTest, InvalidUtf8IsReplacedNotRefused) {
  auto env = DecodeEnvelope(
      "{\"contract\":1,\"ok\":false,\"error\":{\"code\":\"x\",\"message\":\"bad \xFF byte\"}}");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->error->message, "bad \uFFFD byte");
}

TEST(ErrorRecordTest, TextsAndRecoveryThroughWrapping) {
  auto named = MakeError("pn-llm", ErrorText::kNamed, {"cancelled", "stopped", "tail text"});
  EXPECT_EQ(named.text(), "pn-llm: cancelled: stopped (stderr: tail text)");
  EXPECT_EQ(named.code(), "cancelled");
  auto bare = MakeError("pn-vision", ErrorText::kNamed, {"image_unreadable", "no", ""});
  EXPECT_EQ(bare.text(), "pn-vision: image_unreadable: no");
  auto audio =
      MakeError("pn-audio", ErrorText::kCodeOnly, {"model_download_failed", "offline", "x"});
  EXPECT_EQ(audio.text(), "model_download_failed: offline");

  auto wrapped = pellinor::Error::Wrapped("summarising", named);
  EXPECT_EQ(wrapped.text(), "summarising: pn-llm: cancelled: stopped (stderr: tail text)");
  auto rec = RecordOf(wrapped);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->code, "cancelled");
  EXPECT_EQ(rec->message, "stopped");
  EXPECT_EQ(rec->stderr_text, "tail text");
  EXPECT_FALSE(RecordOf(pellinor::Error("plain", "unavailable")));
  auto empty_code = RecordOf(MakeError("pn-text", ErrorText::kNamed, {"", "m", ""}));
  ASSERT_TRUE(empty_code);
  EXPECT_EQ(empty_code->code, "");
}

TEST(LineKindTest, EventAndContract) {
  auto a = DecodeLineKind(R"({"event":"progress","contract":2})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->event, "progress");
  EXPECT_EQ(a->contract, 2);
  auto b = DecodeLineKind(R"({"ok":true})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->event, "");
  EXPECT_FALSE(b->contract);
  EXPECT_FALSE(DecodeLineKind("not json"));
  EXPECT_FALSE(DecodeLineKind(R"({"event":3})"));
}

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create();
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
    root_ = dir_->path().string();
    ASSERT_TRUE(MakeDirs(root_ + "/app/lib/pellinor"));
    ASSERT_TRUE(MakeDirs(root_ + "/work"));
  }
  LocateWorld World(std::optional<std::string> var, std::string exe) {
    LocateWorld w;
    w.getenv = [var](const std::string& name) -> std::optional<std::string> {
      if (name == "PELLINOR_PN_TEST") return var;
      return std::nullopt;
    };
    w.executable = [exe]() -> Result<std::string> {
      if (exe.empty()) return Fail("no /proc");
      return exe;
    };
    w.working_dir = [this]() -> std::optional<std::string> { return root_ + "/work"; };
    return w;
  }
  void Touch(const std::string& path) {
    ASSERT_TRUE(MakeDirs(std::filesystem::path(path).parent_path()));
    std::ofstream(path) << "#!/bin/sh\n";
  }
  LocateSpec Request(bool records) {
    return {"pn-test", "PELLINOR_PN_TEST", ErrorText::kNamed, records, records, records};
  }
  std::unique_ptr<TempDir> dir_;
  std::string root_;
};

TEST_F(LocateTest, VariableWinsAndIsNotMadeAbsolute) {
  Touch(root_ + "/app/lib/pellinor/helpers/pn-test");
  auto got = Locate(Request(false), World(root_, root_ + "/app/lib/pellinor/pellinor"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, root_);  // a folder is accepted
  auto rel = Locate(Request(false), World("relative/pn-test", root_ + "/app/lib/pellinor/pellinor"));
  EXPECT_FALSE(rel);  // no fallback to the search places
}

TEST_F(LocateTest, VariableNamingNothing) {
  std::string missing = root_ + "/nope";
  std::string want =
      "PELLINOR_PN_TEST=" + missing + ": stat " + missing + ": No such file or directory";
  auto plain = Locate(Request(false), World(missing, ""));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), want);
  EXPECT_FALSE(RecordOf(plain.error()));
  auto rec = Locate(Request(true), World(missing, ""));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().text(), "pn-test: unavailable: " + want);
  EXPECT_EQ(RecordOf(rec.error())->code, "unavailable");
}

TEST_F(LocateTest, OwnExecutableUnknown) {
  auto plain = Locate(Request(false), World(std::nullopt, ""));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "locating own executable: no /proc");
  auto rec = Locate(Request(true), World("", ""));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().text(), "pn-test: unavailable: locating own executable: no /proc");
}

TEST_F(LocateTest, CandidatesInOrder) {
  std::string exe = root_ + "/app/lib/pellinor/pellinor";
  auto none = Locate(Request(false), World(std::nullopt, exe));
  ASSERT_FALSE(none);
  std::vector<std::string> want = {root_ + "/app/lib/pellinor/helpers/pn-test",
                                   root_ + "/app/bin/helpers/pn-test"};
  if (DevLocate()) want.push_back(root_ + "/work/bin/helpers/pn-test");
  EXPECT_EQ(none.error().text(),
            Format("pn-test not found; looked in %v (set PELLINOR_PN_TEST to override)", want));

  // A folder does not qualify; the next candidate that is a file does.
  ASSERT_TRUE(MakeDirs(want[0]));
  Touch(want[1]);
  auto got = Locate(Request(false), World(std::nullopt, exe));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want[1]);
}

TEST_F(LocateTest, WorkingDirectoryOnlyInDevelopmentBuilds) {
  Touch(root_ + "/work/bin/helpers/pn-test");
  auto got = Locate(Request(false), World(std::nullopt, root_ + "/app/lib/pellinor/pellinor"));
  EXPECT_EQ(bool(got), DevLocate());
}

TEST_F(LocateTest, BundleResourcesFirst) {
  Touch(root_ + "/App.app/Contents/Resources/pn-test");
  Touch(root_ + "/App.app/Contents/MacOS/helpers/pn-test");
  auto got = Locate(Request(false), World(std::nullopt, root_ + "/App.app/Contents/MacOS/pellinor"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, root_ + "/App.app/Contents/Resources/pn-test");
}

TEST(TempDocTest, PrivateFileWithContent) {
  auto path = WriteTempDoc("pn-test-", ".md", "# hello\n");
  ASSERT_TRUE(path);
  {
    RemoveOnExit remove(*path);
    struct stat st;
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*ReadFile(*path), "# hello\n");
    EXPECT_NE(path->find("/pn-test-"), std::string::npos);
    EXPECT_EQ(path->substr(path->size() - 3), ".md");
  }
  EXPECT_FALSE(PathExists(*path));
}

}  // namespace
}  // namespace pellinor::helper
