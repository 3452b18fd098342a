// pn-vision: the vision helper program. Reads text lines, QR codes and barcodes
// on a picture and finds links, e-mail addresses and handles in a text; every
// run answers with exactly one envelope line and an exit status (0, 1 or 2).
// Depends on base, picture, tesseract with leptonica, ZXing, libheif, libexif, ICU and
// RE2; nothing in the desktop program links against it.
#pragma once

#include <span>
#include <string>

#include "base/clock.h"
#include "pn-vision/envelope.h"

namespace pellinor::pnvision {

// Runs one command line (the words after the program name) to its envelope.
Exit Main(std::span<const std::string> words, const Clock& clock);

}  // namespace pellinor::pnvision
