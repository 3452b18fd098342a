// Draws the slides the reel's end-to-end test shares: three 1280x720 pages,
// each with a word found on no other page and in no note, the first with a QR
// code, the second with a web address.
#include <cstdio>
#include <string>

#include "pn-vision/tools/render.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  struct Slide {
    const char* title;
    const char* line;
    const char* qr;  // nullptr: none
  } slides[] = {
      {"Marmalade Roadmap", "Scan the code for the survey", "https://example.org/survey"},
      {"Quarterly Xylophone", "Notes at https://example.com/notes/q3", nullptr},
      {"Walrus Budget Review", "Travel stays frozen until the end of the year", nullptr},
  };
  int n = 0;
  for (const auto& s : slides) {
    pellinor::pnvision::render::Page page(1280, 720);
    page.Text(80, 140, 64, s.title, true);
    page.Text(80, 260, 36, s.line);
    if (s.qr) page.Qr(900, 320, 10, s.qr);
    pellinor::pnvision::PixPtr pix = page.ToRgb();
    std::string out = std::string(argv[1]) + "/slide-" + std::to_string(++n) + ".png";
    if (pixWrite(out.c_str(), pix.get(), IFF_PNG) != 0) {
      std::fprintf(stderr, "writing %s failed\n", out.c_str());
      return 1;
    }
  }
  return 0;
}
