// ProjectService: the prompt templates in a vault's "_ai-prompts" folder over
// real files. The decision table itself is tested in vault/templates_test.cpp.
#include "services/vault/project_service.h"

#include "base/testing/files.h"
#include "base/testing/unprivileged.h"
#include "base/text.h"
#include "services/vault/project_templates.h"
#include "services/vault/vault_test_fixture.h"
#include "vault/templates.h"

namespace pellinor::services::testing {
namespace {

using pellinor::testing::kUnprivilegedId;
using pellinor::testing::ModeOf;
using pellinor::testing::WithoutPrivileges;

// Gives the tests one ProjectService over the fixture's vault, and the paths of the three files
// that matter for a template: the copy the user sees, the baseline last written and the upstream
// offer.
class Templates : public VaultFixture {
 protected:
  // Built on first use and then reused within a test. Svc() has to run before svc_ is handed on.
  ProjectService& Projects() {
    if (!projects_) {
      Svc();
      projects_ = std::make_unique<ProjectService>(VaultAccessOf(svc_));
    }
    return *projects_;
  }
  fs::path Copy(const std::string& name) { return vault_dir_ / "_ai-prompts" / name; }
  fs::path Baseline(const std::string& name) {
    return vault_dir_ / ".pellinor" / "templates" / name;
  }
  fs::path Upstream(const std::string& name) {
    return vault_dir_ / "_ai-prompts" / "upstream" / name;
  }
  // at() throws for an unknown name, so a misspelt template fails the test instead of comparing
  // empty text.
  static std::string Shipped(const std::string& name) {
    return std::string(EmbeddedTemplates().at(name));
  }
  // The shipped text with its marker set to version n.
  static std::string AtVersion(const std::string& name, int n, std::string_view extra = "") {
    std::string text = Shipped(name);
    // The rest is taken from the newline on, so just the marker line is swapped:
    // AtVersion("ENGINE.md", 4) is the shipped v5 text with v4 in its first line. This needs the
    // marker to be the first line, which the EmbeddedTemplates test checks. What is passed as
    // extra lands at the very end and plays the user's edit.
    size_t eol = text.find('\n');
    return Format("<!-- pellinor:template v%d -->", n) + text.substr(eol) + std::string(extra);
  }

  std::unique_ptr<ProjectService> projects_;
};

// Ties three things together that must change as one when a template is revised: the embedded
// text, the version in its marker and the list of shipped texts. A new version needs its number
// raised here too.
TEST(EmbeddedTemplates, CarryTheirMarkerFirstAndAreListedAsShipped) {
  const std::map<std::string, int> versions = {
      {"CONFIG.md", 3}, {"ENGINE.md", 5}, {"PROMPT.md", 7}};
  // The loop walks versions alone, so without this check an added template would go unnoticed.
  ASSERT_EQ(EmbeddedTemplates().size(), versions.size());
  for (const auto& [name, version] : versions) {
    SCOPED_TRACE(name);
    std::string text(EmbeddedTemplates().at(name));
    EXPECT_TRUE(text.starts_with(Format("<!-- pellinor:template v%d -->\n", version)));
    EXPECT_EQ(vault::TemplateVersion(text), version);
    EXPECT_TRUE(vault::ShippedTemplate(ShippedTemplateList(), name, text));
  }
  std::string prompt(EmbeddedTemplates().at("PROMPT.md"));
  EXPECT_FALSE(vault::TemplatePrompt(prompt).empty());
  // The search that starts just after the first fence finds the second, and that must also be the
  // last. With two blocks the second of four fences would not be the last one.
  EXPECT_EQ(prompt.find("```", prompt.find("```") + 3), prompt.rfind("```"))
      << "PROMPT.md holds one fenced block";
}

TEST_F(Templates, FreshVaultGetsAllThreeWithBaselines) {
  OpenAndIndex();
  auto setup = Projects().Setup();
  ASSERT_TRUE(setup) << setup.error().text();
  EXPECT_EQ(setup->dir, "_ai-prompts");
  // The names come in the order in which Check walks EmbeddedTemplates.
  EXPECT_EQ(setup->created, (std::vector<std::string>{"CONFIG.md", "ENGINE.md", "PROMPT.md"}));
  EXPECT_TRUE(setup->kept.empty());
  EXPECT_TRUE(setup->updates.empty());
  EXPECT_TRUE(setup->applied.empty());
  EXPECT_EQ(setup->prompt, vault::TemplatePrompt(Shipped("PROMPT.md")));
  for (const auto& name : setup->created) {
    EXPECT_EQ(ReadText(Copy(name)), Shipped(name));
    EXPECT_EQ(ReadText(Baseline(name)), Shipped(name));
  }
  // An empty list must reach the page as [], not as null.
  EXPECT_EQ(Json(*setup)["updates"], Json::array());

  // A second run finds them all the same.
  auto again = Projects().Setup();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->created.empty());
  EXPECT_EQ(again->kept.size(), 3u);
  EXPECT_TRUE(again->applied.empty());
  EXPECT_TRUE(again->updates.empty());
}

// Each row of the state table over the vault's files, for ENGINE.md (shipped v5).
TEST_F(Templates, StateTableOverFiles) {
  // The rows share one vault, and ENGINE.md is reset before each. CONFIG.md and PROMPT.md are
  // installed by the first row and kept from then on, which is why the checks look for one name in
  // the lists.
  OpenAndIndex();
  const std::string name = "ENGINE.md";
  const std::string older = AtVersion(name, 4);  // what an earlier run wrote
  const std::string edited_older = older + "\nMy own rule.\n";
  struct Case {
    std::string row;
    std::optional<std::string> copy;      // nullopt: no copy
    std::optional<std::string> baseline;  // nullopt: baselines deleted
    std::string file_after;               // the copy afterwards
    bool applied = false;
    bool update = false;  // an upstream copy and an entry in updates
    bool update_baseline = false;
  };
  // The marker version and the baseline decide together. With v5 shipped, a v4 copy equal to its
  // baseline is replaced; a v4 copy that differs from it is kept and v5 goes to upstream. A copy
  // marked v5 or v9 is left alone whatever it holds, so a user who merges by hand and raises the
  // marker to v5 is not offered the update again. Without a baseline the edited v4 copy fares the
  // same, but its entry says baseline false.
  std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt, Shipped(name)},
      {"same but for trailing blank lines", Shipped(name) + "\n\n\n", Shipped(name),
       Shipped(name) + "\n\n\n"},
      {"vault newer", AtVersion(name, 9, "later\n"), Shipped(name), AtVersion(name, 9, "later\n")},
      {"untouched older", older, older, Shipped(name), true},
      {"edited older", edited_older, older, edited_older, false, true, true},
      {"edited equal", AtVersion(name, 5, "mine\n"), Shipped(name), AtVersion(name, 5, "mine\n")},
      {"baselines deleted, edited older", edited_older, std::nullopt, edited_older, false, true,
       false},
      {"marker raised", AtVersion(name, 5, "My own rule.\n"), older,
       AtVersion(name, 5, "My own rule.\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    std::error_code ec;
    fs::remove(Copy(name), ec);
    // Wipes the baselines of all three templates, not just this one; the other two copies equal
    // the shipped text and are still kept.
    fs::remove_all(vault_dir_ / ".pellinor" / "templates", ec);
    fs::remove_all(vault_dir_ / "_ai-prompts" / "upstream", ec);
    // A stale upstream copy from an earlier run, which an apply clears.
    WriteText(Upstream(name), "stale");
    // An absent value writes nothing, which gives the rows without a copy or without a baseline.
    if (c.copy) WriteText(Copy(name), *c.copy);
    if (c.baseline) WriteText(Baseline(name), *c.baseline);

    auto setup = Projects().Setup();
    ASSERT_TRUE(setup) << setup.error().text();
    EXPECT_EQ(ReadText(Copy(name)), c.file_after);
    auto has = [](const std::vector<std::string>& v, const std::string& n) {
      return std::find(v.begin(), v.end(), n) != v.end();
    };
    EXPECT_EQ(has(setup->created, name), !c.copy);
    EXPECT_EQ(has(setup->kept, name), c.copy.has_value());
    EXPECT_EQ(has(setup->applied, name), c.applied);
    if (c.update) {
      // Stops here on any other count, as the next line reads the first element.
      ASSERT_EQ(setup->updates.size(), 1u);
      const auto& u = setup->updates[0];
      EXPECT_EQ(u.name, name);
      EXPECT_EQ(u.have, 4);
      EXPECT_EQ(u.latest, 5);
      EXPECT_EQ(u.upstream, "_ai-prompts/upstream/ENGINE.md");
      EXPECT_EQ(u.baseline, c.update_baseline);
      // The stale text must be gone: an offered update is written again on every run.
      EXPECT_EQ(ReadText(Upstream(name)), Shipped(name));
    } else {
      EXPECT_TRUE(setup->updates.empty());
    }
    // Wherever Setup wrote the copy, the baseline must have become the shipped text as well, or
    // the next run would take its own output for an edit.
    if (c.applied || !c.copy) {
      EXPECT_EQ(ReadText(Baseline(name)), Shipped(name));
    }
    if (c.applied) {
      // The stale ENGINE.md was the only entry, so the emptied folder goes too.
      EXPECT_FALSE(fs::exists(vault_dir_ / "_ai-prompts" / "upstream")) << "upstream cleared";
    } else if (!c.update) {
      // Kept as it is: a stale upstream copy stays until the user removes it.
      EXPECT_EQ(ReadText(Upstream(name)), "stale");
    }
  }
}

// An edited v6 copy beside a shipped v7 brings an upstream offer, while the copy itself must not
// even be rewritten with the same bytes. The mode 0640 is there to help show such a rewrite.
TEST_F(Templates, AnEditedCopyKeepsItsBytesAndPermissions) {
  OpenAndIndex();
  const std::string mine = AtVersion("PROMPT.md", 6, "\nMy tweak.\n");
  WriteText(Copy("PROMPT.md"), mine);
  ::chmod(Copy("PROMPT.md").c_str(), 0640);
  // The baseline is v6 without the tweak, and that difference marks the copy as edited.
  WriteText(Baseline("PROMPT.md"), AtVersion("PROMPT.md", 6));
  auto setup = Projects().Setup();
  ASSERT_TRUE(setup);
  EXPECT_EQ(ReadText(Copy("PROMPT.md")), mine);
  EXPECT_EQ(ModeOf(Copy("PROMPT.md")), 0640u);
  // The prompt is the copy's as it stands, not the shipped one.
  EXPECT_EQ(setup->prompt, vault::TemplatePrompt(mine));
  ASSERT_EQ(setup->updates.size(), 1u);
  EXPECT_EQ(setup->updates[0].name, "PROMPT.md");
}

// Reads the open vault's root and nothing else, so a forked child can run
// Setup without the vault service's threads.
class RootOnly final : public VaultAccess {
 public:
  explicit RootOnly(fs::path root) : root_(std::move(root)) {}
  // Opens the vault anew on each call, so there is no shared state to carry into a child process.
  Result<vault::Vault> Current() override { return vault::Open(root_.native()); }
  // ProjectService asks its vault only for the root, so it does without an index.
  std::shared_ptr<index::Index> Ix() override { return nullptr; }

 private:
  fs::path root_;
};

// Inspect reports what Setup then does, and its prompt is the one Setup leaves
// in place, while the vault's files stay byte for byte as they were.
TEST_F(Templates, InspectWritesNothingAndForeseesSetup) {
  const std::string older = AtVersion("PROMPT.md", 6);
  const std::string edited_older = older + "\nMy own rule.\n";
  struct Case {
    std::string row;
    std::optional<std::string> copy, baseline;
  };
  // PROMPT.md is shipped as v7, so the four rows lead to an install, an apply, an upstream offer
  // and a plain keep. The other two templates are missing in every row and are reported as created
  // by both calls.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"untouched older", older, older},
      {"edited older", edited_older, older},
      {"current", Shipped("PROMPT.md"), Shipped("PROMPT.md")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    std::error_code ec;
    fs::remove_all(vault_dir_ / "_ai-prompts", ec);
    fs::remove_all(vault_dir_ / ".pellinor", ec);
    WriteText(vault_dir_ / "Note.md", "# Note\n");
    if (c.copy) WriteText(Copy("PROMPT.md"), *c.copy);
    if (c.baseline) WriteText(Baseline("PROMPT.md"), *c.baseline);
    // With RootOnly there is no vault service running that could change files between the two
    // snapshots.
    ProjectService projects(std::make_shared<RootOnly>(vault_dir_));

    const auto before = pellinor::testing::TreeOf(vault_dir_);
    auto seen = projects.Inspect();
    ASSERT_TRUE(seen) << seen.error().text();
    // Must come before Setup, which does write to this tree.
    EXPECT_EQ(pellinor::testing::TreeOf(vault_dir_), before);

    auto setup = projects.Setup();
    ASSERT_TRUE(setup) << setup.error().text();
    // Compares the whole report, including the upstream path that Inspect names before the file is
    // there.
    EXPECT_EQ(Json(*seen), Json(*setup));
    // The file is read after Setup, so this holds the foreseen prompt against what really ended up
    // in place. For the untouched v6 copy that is the v7 prompt.
    EXPECT_EQ(seen->prompt, vault::TemplatePrompt(ReadText(Copy("PROMPT.md"))));
  }
}

// A copy that exists but cannot be read must not be taken for a missing one. The folders stay
// writable for the child, so an attempt to install over it would succeed and be noticed.
TEST_F(Templates, ACopyThatCannotBeReadIsLeftAsItIs) {
  for (const auto& [name, text] : EmbeddedTemplates()) WriteText(Copy(name), text);
  const std::string mine = AtVersion("PROMPT.md", 6, "\nMy tweak.\n");
  WriteText(Copy("PROMPT.md"), mine);
  // The folder exists but holds no baseline for PROMPT.md, so one found there at the end would
  // mean that an install took place.
  fs::create_directories(Baseline("PROMPT.md").parent_path());
  // Owned by the child, which could write over it but cannot read it.
  ASSERT_EQ(::chmod(tmp_->path().c_str(), 0755), 0);
  // Only root can give files away, and it has to, because root reads past mode bits. Any other
  // user already owns these files, and mode 0 is enough to shut the owner out.
  if (::geteuid() == 0) {
    for (const fs::path& p : {vault_dir_, vault_dir_ / "_ai-prompts", Copy("PROMPT.md"),
                              vault_dir_ / ".pellinor", Baseline("PROMPT.md").parent_path()})
      ASSERT_EQ(::chown(p.c_str(), kUnprivilegedId, kUnprivilegedId), 0) << p;
  }
  ASSERT_EQ(::chmod(Copy("PROMPT.md").c_str(), 0), 0);

  // Everything the checks need is packed into one string, since an assertion that fails inside the
  // child would not be counted by the parent.
  std::string got = WithoutPrivileges([&] {
    ProjectService projects(std::make_shared<RootOnly>(vault_dir_));
    auto setup = projects.Setup();
    if (!setup) return "error: " + setup.error().text();
    std::string out = Format("created=%s kept=%s unreadable=%s", Join(setup->created, ","),
                             Join(setup->kept, ","), Join(setup->unreadable, ","));
    // The log is searched in the child, where Setup wrote the line.
    for (const auto& line : Log())
      if (line.starts_with("templates: PROMPT.md left as it is, it cannot be read: "))
        out += " logged";
    return out;
  });
  ::chmod(Copy("PROMPT.md").c_str(), 0644);
  // PROMPT.md is in kept as well as in unreadable, because Check turns the decision for such a
  // copy into a keep.
  EXPECT_EQ(got, "created= kept=CONFIG.md,ENGINE.md,PROMPT.md unreadable=PROMPT.md logged");
  EXPECT_EQ(ReadText(Copy("PROMPT.md")), mine);
  EXPECT_FALSE(fs::exists(Baseline("PROMPT.md")));
  EXPECT_FALSE(fs::exists(Upstream("PROMPT.md")));
}

TEST_F(Templates, APromptWithoutAFenceIsTheWholeFile) {
  OpenAndIndex();
  WriteText(Copy("PROMPT.md"), "<!-- pellinor:template v7 -->\n  Just summarise.  \n\n");
  auto setup = Projects().Setup();
  ASSERT_TRUE(setup);
  // White space at the end is trimmed, while the marker line and the two spaces before Just stay.
  EXPECT_EQ(setup->prompt, "<!-- pellinor:template v7 -->\n  Just summarise.");
}

TEST_F(Templates, AdoptTemplateInstallsTheShippedTextAndClearsUpstream) {
  OpenAndIndex();
  // Version 2 with edits and no baseline: Setup must keep it and put the shipped text in upstream,
  // which the adoption then has to clear.
  WriteText(Copy("ENGINE.md"), AtVersion("ENGINE.md", 2, "edits\n"));
  ASSERT_TRUE(Projects().Setup());
  // Without an upstream copy at this point, the later check that it is gone would prove nothing.
  ASSERT_TRUE(fs::exists(Upstream("ENGINE.md")));

  ASSERT_TRUE(Projects().AdoptTemplate("somewhere/ENGINE.md"));  // only the last element counts
  EXPECT_EQ(ReadText(Copy("ENGINE.md")), Shipped("ENGINE.md"));
  EXPECT_EQ(ReadText(Baseline("ENGINE.md")), Shipped("ENGINE.md"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "_ai-prompts" / "upstream"));

  // The name is looked up before any folder is made, so an unknown one fails without touching the
  // vault.
  auto other = Projects().AdoptTemplate("NOTES.md");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "NOTES.md is not one of Pellinor's templates");
}

TEST_F(Templates, FailuresAndNoVault) {
  // The service can be built before a vault is open; it asks for the root on each call, so the
  // same object works once one is opened.
  auto none = Projects().Setup();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no vault is open");
  EXPECT_EQ(Projects().ProjectDirIsInTheVault().error().text(), "no vault is open");

  OpenAndIndex();
  // Nothing has created _ai-prompts yet, and the path is still returned.
  EXPECT_EQ(*Projects().ProjectDirIsInTheVault(), (vault_dir_ / "_ai-prompts").native());
  WriteText(vault_dir_ / "_ai-prompts", "a file where the folder belongs");
  auto blocked = Projects().Setup();
  ASSERT_FALSE(blocked);
  // Only the prefix is compared, as the rest is the cause reported from below.
  EXPECT_TRUE(blocked.error().text().starts_with("creating _ai-prompts: "))
      << blocked.error().text();
}

TEST_F(Templates, BaselineFailuresAreLoggedNotReturned) {
  OpenAndIndex();
  // Blocks the baseline folder but not _ai-prompts, so the copies can be installed while no
  // baseline can be stored.
  WriteText(vault_dir_ / ".pellinor" / "templates", "a file where the folder belongs");
  auto setup = Projects().Setup();
  ASSERT_TRUE(setup) << setup.error().text();
  EXPECT_EQ(setup->created.size(), 3u);
  bool logged = false;
  // One matching line is enough; each of the three installs tries to make the folder and may log
  // its own.
  for (const auto& line : Log()) logged |= line.starts_with("templates: baseline dir: ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace pellinor::services::testing
