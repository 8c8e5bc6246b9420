// extract_file_text: chooses the reader by the lower-cased name's ending and applies the
// kind's size cap before any reader runs.
#include <array>
#include <string>
#include <string_view>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/filetext/filetext.hpp"
#include "readers.hpp"

namespace qvn::filetext {
namespace {

enum class Kind { plain_text, pdf, document, workbook, other };

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  for (std::string_view ending : endings) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

// Expects a name already lower-cased, so ".TXT" matches only after to_lower. Only the last ending
// matters: "a.pdf.txt" is plain text.
Kind kind_of(std::string_view lower_name) {
  if (ends_with_any(lower_name, {".txt", ".md", ".markdown", ".csv", ".tsv", ".log", ".json",
                                 ".yaml", ".yml", ".text"})) {
    return Kind::plain_text;
  }
  if (lower_name.ends_with(".pdf")) return Kind::pdf;
  if (lower_name.ends_with(".docx")) return Kind::document;
  if (ends_with_any(lower_name, {".xlsx", ".xlsm"})) return Kind::workbook;
  return Kind::other;
}

}  // namespace

std::string_view status_name(TextStatus status) {
  switch (status) {
    case TextStatus::read:
      return "read";
    case TextStatus::partial:
      return "partial";
    case TextStatus::unsupported:
      return "unsupported";
    case TextStatus::over_cap:
      return "over_cap";
    case TextStatus::unreadable:
      return "unreadable";
  }
  // Reached only for a value outside the listed enumerators.
  return "unreadable";
}

FileText read_plain_text(std::string_view bytes) {
  // Invalid UTF-8 is still reported as read, with lossy decoding.
  if (qvn::text::is_valid_utf8(bytes)) return {std::string(bytes), TextStatus::read};
  return {qvn::text::utf8_lossy(bytes), TextStatus::read};
}

FileText extract_file_text(std::string_view name, std::string_view bytes,
                           const FileTextCaps& caps) {
  // Empty input returns read with empty text before the name is looked at, so even an unsupported
  // name gives read here.
  if (bytes.empty()) return {{}, TextStatus::read};
  const Kind kind = kind_of(qvn::text::to_lower(name));
  // The comparison is inclusive: a file exactly at its kind's cap is still read.
  const auto within = [&](std::uint64_t cap) { return bytes.size() <= cap; };
  switch (kind) {
    case Kind::plain_text:
      return within(caps.text) ? read_plain_text(bytes) : FileText{{}, TextStatus::over_cap};
    case Kind::pdf:
      return within(caps.pdf) ? read_pdf(bytes) : FileText{{}, TextStatus::over_cap};
    case Kind::document:
      return within(caps.document) ? read_docx(bytes) : FileText{{}, TextStatus::over_cap};
    case Kind::workbook:
      return within(caps.workbook) ? read_workbook(bytes) : FileText{{}, TextStatus::over_cap};
    // No cap applies to other names; they end as unsupported below.
    case Kind::other:
      break;
  }
  return {{}, TextStatus::unsupported};
}

}  // namespace qvn::filetext
