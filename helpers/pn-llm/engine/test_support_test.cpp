// Not a test of its own: the helpers the engine's test files share.
#include "engine/test_support.h"

#include <fstream>
#include <sstream>

namespace pellinor::pnllm::engine::testing {

const nlohmann::json& Reference() {
  static const nlohmann::json j = [] {
    std::ifstream in(TestData() / "reference.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return j;
}

const nlohmann::json& ExpectedFor(const std::string& model, const KernelTable& k) {
  const nlohmann::json& m = Reference()[model];
  return k.gemm_q != nullptr ? m["int8"] : m;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace pellinor::pnllm::engine::testing
