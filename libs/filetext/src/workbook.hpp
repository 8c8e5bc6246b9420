// A workbook reader for .xlsx and .xlsm archives held in memory: sheets in workbook order,
// shared strings (rich runs joined, phonetic runs left out), inline strings, and the
// styles that mark numbers as date serials. Each sheet is read as the rectangle from its
// first to its last non-empty row and column.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip_archive.hpp"

namespace qvn::filetext {

class Workbook {
 public:
  // Null when the bytes are not a workbook that can be opened (not a ZIP archive, no
  // workbook part, a workbook part or shared strings that cannot be read).
  static std::unique_ptr<Workbook> open(std::string_view bytes);

  const std::vector<std::string>& sheet_names() const { return sheet_names_; }

  // Appends the lines of sheet `index` (cells joined by TAB, lines joined by LF, with a
  // LF before its first line when an earlier sheet gave lines). False when the sheet cannot be
  // read or its text would pass `text_budget` bytes; `out` is then unchanged.
  bool append_sheet_text(std::size_t index, std::string& out, std::uint64_t text_budget);

 private:
  struct Sheet {
    std::string part;       // the sheet's entry name; empty when it has none
    bool has_cells = true;  // false for chart sheets
  };
  std::unique_ptr<ZipArchive> archive_;
  std::vector<std::string> sheet_names_;
  std::vector<Sheet> sheets_;
  std::vector<std::string> shared_strings_;
  std::vector<bool> date_styles_;  // by cell style index
  bool wrote_line_ = false;
};

}  // namespace qvn::filetext
