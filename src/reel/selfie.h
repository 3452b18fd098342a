// Whether a frame shows this program's own window: marker phrases of its
// interface, in folded form, standing on the frame's lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellinor::reel {

// Names of the marker sets ("main window", "setup trial") of which enough
// markers stand on the text's lines; none for an empty text. A frame is a
// self-capture when any set matched.
std::vector<std::string> SelfieSetsMatched(std::string_view text);

// A prefix marker stands on a line that begins with it; another stands on a
// line that holds it as whole words and has at most 3 words more.
bool MarkerOnAnyLine(std::string_view marker, bool prefix,
                     const std::vector<std::string>& folded_lines);

}  // namespace pellinor::reel
