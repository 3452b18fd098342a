// Places the engine's tiny test snapshot at the recommended model's pinned id
// in pn-llm's default models folder under the XDG_DATA_HOME given, so the
// program's summary runs the real pn-llm on it without a download.
#include <cstdio>

#include "pn-llm/testing/tiny_models.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e-tiny-model XDG_DATA_HOME\n");
    return 2;
  }
  namespace t = pellinor::pnllm::testing;
  auto placed = t::PlaceTinyModel(t::ModelsDirUnder(argv[1]));
  if (!placed) {
    std::fprintf(stderr, "%s\n", placed.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", placed->string().c_str());
  return 0;
}
