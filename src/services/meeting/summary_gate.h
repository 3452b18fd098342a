// SummaryGate: whether a summary run holds the machine. The share asks it
// before it starts; the summary service answers. Depends on nothing.
#pragma once

namespace pellinor::services {

class SummaryGate {
 public:
  virtual ~SummaryGate() = default;
  virtual bool Busy() = 0;
};

}  // namespace pellinor::services
