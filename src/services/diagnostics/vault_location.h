// VaultLocation: where the open vault is, for diagnostics. The vault services
// sit in a room above diagnostics, so they implement it rather than being
// asked through a callback. Depends on nothing.
#pragma once

#include <string>

namespace pellinor::services {

class VaultLocation {
 public:
  virtual ~VaultLocation() = default;
  // The open vault's root, "" when none.
  virtual std::string CurrentVault() = 0;
};

}  // namespace pellinor::services
