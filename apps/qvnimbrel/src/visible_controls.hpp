// Output of another user's process shown on root's terminal: that process may write anything,
// and control bytes reaching a terminal can move the cursor, rewrite what is on the screen,
// change the terminal's settings or make it type an answer. Printable text, tab and line feed
// go through as they are; every other control and every byte that is not UTF-8 is shown.
#pragma once

#include <string>
#include <string_view>

namespace qvn::cli {

// One output stream, fed in pieces as they are read. C0 controls but tab and line feed, DEL
// and bytes that are not part of a UTF-8 character are shown as \xNN; the C1 controls
// written as UTF-8 (U+0080 to U+009F) as \u00NN. A character cut at the end of a piece is
// kept until the next one.
class VisibleControls {
 public:
  std::string feed(std::string_view bytes);
  // What is left at the end of the stream (a character that was never completed).
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace qvn::cli
