// Word-processing documents: the text of "word/document.xml" by plain string search.
#include <string>
#include <string_view>

#include "qvnimbrel/base/text.hpp"
#include "readers.hpp"
#include "xml_pull.hpp"
#include "zip_archive.hpp"

namespace qvn::filetext {
namespace {

// Replaces the five predefined entity references in one left-to-right pass; every other
// reference, numeric ones included, stays as written.
void append_run_text(std::string& out, std::string_view raw) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string decoded;
  decoded.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      decoded.append(raw.substr(i));
      break;
    }
    decoded.append(raw.substr(i, amp - i));
    bool replaced = false;
    for (const auto& [entity, ch] : kEntities) {
      if (raw.substr(amp, entity.size()) == entity) {
        decoded.push_back(ch);
        i = amp + entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      decoded.push_back('&');
      i = amp + 1;
    }
  }
  // Markers are ASCII and an invalid UTF-8 sequence never spans an ASCII byte, so decoding
  // each run on its own gives the same text as decoding the whole entry first.
  if (qvn::text::is_valid_utf8(decoded)) {
    out.append(decoded);
  } else {
    out.append(qvn::text::utf8_lossy(decoded));
  }
}

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The next run-text start tag "<w:t>" or "<w:t" followed by white space and attributes;
// never "<w:tab/>", "<w:tbl>", "<w:tc>" and the like, nor the empty element "<w:t/>".
std::size_t find_run_start(std::string_view piece, std::size_t from) {
  for (;;) {
    const std::size_t at = piece.find("<w:t", from);
    if (at == std::string_view::npos || at + 4 >= piece.size()) return std::string_view::npos;
    const char next = piece[at + 4];
    if (next == '>' || is_xml_space(next)) return at;
    from = at + 4;
  }
}

void append_piece_text(std::string& paragraph, std::string_view piece) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = find_run_start(piece, pos);
    if (start == std::string_view::npos) return;
    const std::size_t close = piece.find('>', start + 4);
    if (close == std::string_view::npos) return;
    const std::size_t end = piece.find("</w:t>", close + 1);
    if (end == std::string_view::npos) return;
    append_run_text(paragraph, piece.substr(close + 1, end - close - 1));
    pos = end + 6;
  }
}

// Calls `on_piece` with each piece of `text` cut at every paragraph start tag, "<w:p>" or
// "<w:p " (without and with attributes), in text order; the text before the first one is a
// piece too. The cuts are found while walking, so that a body of millions of empty
// paragraphs costs no memory beyond the text.
template <class OnPiece>
void for_each_paragraph_piece(std::string_view text, OnPiece&& on_piece) {
  std::size_t start = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find("<w:p", from);
    if (at == std::string_view::npos || at + 4 >= text.size()) break;
    const char next = text[at + 4];
    if (next == '>' || next == ' ') {
      on_piece(text.substr(start, at - start));
      start = at + 5;
      from = start;
    } else {
      from = at + 4;
    }
  }
  on_piece(text.substr(start));
}

}  // namespace

std::string docx_body_text(std::string_view document_xml) {
  std::string out;
  bool first = true;
  std::string paragraph;
  for_each_paragraph_piece(document_xml, [&](std::string_view piece) {
    paragraph.clear();
    append_piece_text(paragraph, piece);
    if (paragraph.empty()) return;
    if (!first) out.push_back('\n');
    out.append(paragraph);
    first = false;
  });
  return out;
}

FileText read_docx(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes, kInflateEntryCap, kInflateTotalCap);
  if (!archive) return {{}, TextStatus::unreadable};
  EntryRead entry = archive->read("word/document.xml");
  if (entry.status != EntryStatus::ok || is_wide_xml(entry.data)) {
    return {{}, TextStatus::unreadable};
  }
  return {docx_body_text(entry.data), TextStatus::read};
}

}  // namespace qvn::filetext
