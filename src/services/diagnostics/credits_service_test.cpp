#include "services/diagnostics/credits_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace pellinor::services;

TEST(CreditsService, ListsThirteenRowsAndNoticesOfLinkedLibraries) {
  CreditsService credits;
  auto rows = credits.List();
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0].name, "Parakeet TDT 0.6B v3");
  EXPECT_EQ(rows[3].name, "Gemma 4");
  EXPECT_EQ(rows[8].name, "CodeMirror 6");
  for (const auto& r : rows) {
    EXPECT_FALSE(r.name.empty());
    EXPECT_EQ(r.role.find("this Mac"), std::string::npos) << r.name;
  }
  std::string notices = credits.Notices();
  // Generated from the installed packages: the libraries that must be credited are there.
  for (const char* name : {"SQLite", "Tesseract", "WebKitGTK", "preact"})
    EXPECT_NE(notices.find(name), std::string::npos) << name;
  EXPECT_EQ(pellinor::Json(rows[0])["license"], "CC-BY-4.0");
}

// What every row must satisfy, whatever the rows are: a licence, and a section
// of the notices for each component it names.
TEST(CreditsService, EveryRowHasALicenceAndItsNotices) {
  CreditsService credits;
  const std::string notices = credits.Notices();
  std::vector<std::string> headings;
  const std::string rule(72, '=');
  for (size_t at = notices.find(rule + "\n"); at != std::string::npos;
       at = notices.find(rule + "\n", at + 1)) {
    size_t start = at + rule.size() + 1;
    headings.push_back(notices.substr(start, notices.find('\n', start) - start));
  }
  ASSERT_FALSE(headings.empty());
  for (const auto& row : credits.List()) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.license.empty());
    EXPECT_FALSE(row.notices.empty());
    for (const auto& name : row.notices) {
      bool found = std::any_of(headings.begin(), headings.end(), [&](const std::string& h) {
        return h == name || h.starts_with(name + " ");
      });
      EXPECT_TRUE(found) << "no notice headed " << name;
    }
  }
}
