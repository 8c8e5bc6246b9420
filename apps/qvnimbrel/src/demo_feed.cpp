/*
 * Formats one stored event as console lines for the demo's live feed. The first line shows a
 * decision mark, the host padded to 20 columns (or the app when the host is empty), any findings
 * in brackets, and a note for some resolutions. Optional lines with the quoted preview and the
 * threat follow, indented 14 spaces.
 */
#include "demo_feed.hpp"

#include "qvnimbrel/base/text.hpp"

namespace qvn::cli {

std::vector<std::string> feed_lines(const events::EventRow& e) {
  std::string mark;
  const std::optional<events::Decision> decision = events::parse_decision(e.decision);
  // A decision that does not parse, or any other value, is shown as allow. Each mark is padded so
  // the labels after it line up.
  if (decision == events::Decision::block)
    mark = "\U0001F6D1  BLOCK ";
  else if (decision == events::Decision::redact)
    mark = "\u2702\uFE0F  REDACT";
  else if (decision == events::Decision::hold)
    mark = "\u23F8\uFE0F  HOLD  ";
  else
    mark = "\u2705  ALLOW ";

  const std::string& label = e.host.empty() ? e.app : e.host;
  std::string first = mark + "  " + qvn::text::pad_right(label, 20);
  if (!e.findings.empty()) {
    first += "  [";
    for (std::size_t i = 0; i < e.findings.size(); ++i) {
      if (i) first += ", ";
      first += e.findings[i];
    }
    first += "]";
  }
  // Resolutions other than these four add no note.
  if (e.resolution == "engine-unreachable")
    first += "  · engine unreachable, not sent";
  else if (e.resolution == "drift-false-allow")
    first += "  ⚠ DRIFT (engine would have stopped this)";
  else if (e.resolution == "local-allow" || e.resolution == "local-block")
    first += "  · local";

  std::vector<std::string> lines{first};
  const std::string indent(14, ' ');
  if (!e.preview.empty()) lines.push_back(indent + "\u201C" + e.preview + "\u201D");
  if (!e.threat.empty()) lines.push_back(indent + "\u21B3 " + e.threat);
  return lines;
}

}  // namespace qvn::cli
