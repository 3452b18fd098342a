// PhotoKeeper: what the phone capture hands its photos to, so they show in
// the note's reel and are read. The reel implements it. Depends on base.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace pellinor::services {

class PhotoKeeper {
 public:
  virtual ~PhotoKeeper() = default;
  // A photo already written as an attachment of note: shown starred and read.
  virtual void KeepDeliberate(const std::string& abs_path, const std::string& vault_path,
                              const std::string& note, SystemTime at, int64_t width,
                              int64_t height) = 0;
  // A further photo's bytes: filed into note's reel and read, in the calling task.
  virtual void KeepLoosePhoto(const std::string& bytes, const std::string& note,
                              const std::string& ext, SystemTime at) = 0;
};

}  // namespace pellinor::services
