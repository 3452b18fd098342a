// CreditsService: the acknowledgements and the licence notices of the
// components this build uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pellinor::services {

struct Credit {
  std::string name, role, license, holder, note;
  // The headings of the row's sections in the licence notices (not sent).
  std::vector<std::string> notices;
};
void to_json(Json& j, const Credit& c);

// The licence notices, compiled at build time from the linked libraries' and
// the page's packages' licence files.
std::string_view LicenceNotices();

class CreditsService {
 public:
  std::vector<Credit> List();
  std::string Notices();
};

}  // namespace pellinor::services
