#include "mcpserver/captures.h"

#include "base/ids.h"
#include "base/text.h"

namespace pellinor::mcpserver {

std::string Peek(std::string_view text) {
  std::string s = CollapseSpace(text);
  if (s.size() <= 160) return s;
  return std::string(CutUtf8(s, 160)) + "\u2026";
}

std::string TextHash(std::string_view text) { return Sha256Hex(text).substr(0, 16); }

}  // namespace pellinor::mcpserver
