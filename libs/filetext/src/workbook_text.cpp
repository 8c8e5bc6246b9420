// Workbooks: the lines of every sheet, in workbook order, with no mark between sheets.
#include <algorithm>

#include "qvnimbrel/base/text.hpp"
#include "readers.hpp"
#include "workbook.hpp"

namespace qvn::filetext {

FileText read_workbook(std::string_view bytes) {
  auto book = Workbook::open(bytes);
  if (!book) return {{}, TextStatus::unreadable};
  // The smaller of a fixed ceiling and a multiple of the input size, so a small workbook cannot
  // expand into an arbitrarily large text.
  const std::uint64_t text_cap =
      std::min<std::uint64_t>(kWorkbookTextCap, kWorkbookTextExpansion * bytes.size());
  FileText result;
  std::size_t read = 0;
  const std::size_t sheets = book->sheet_count();
  for (std::size_t i = 0; i < sheets; ++i) {
    const std::uint64_t used = result.text.size();
    // Each sheet is offered only the room left under the cap, and that room is zero once the text
    // has reached it.
    const std::uint64_t budget = used < text_cap ? text_cap - used : 0;
    if (book->append_sheet_text(i, result.text, budget)) ++read;
  }
  // Read when every sheet read, unreadable when none did, partial otherwise.
  if (read < sheets) result.status = read == 0 ? TextStatus::unreadable : TextStatus::partial;
  if (!qvn::text::is_valid_utf8(result.text)) result.text = qvn::text::utf8_lossy(result.text);
  return result;
}

}  // namespace qvn::filetext
