// A workbook reader for .xlsx and .xlsm archives held in memory: sheets in workbook order,
// shared strings (rich runs joined, phonetic runs left out), inline strings, and the
// styles that mark numbers as date serials. Each sheet is read as the rectangle from its
// first to its last non-empty row and column.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared_strings.hpp"
#include "zip_archive.hpp"

namespace qvn::filetext {

// A relationship of a workbook part: its type and its target as an entry name.
struct Relationship {
  std::string type;
  std::string target;
};
using Relationships = std::map<std::string, Relationship, std::less<>>;

class Workbook {
 public:
  // Null when the bytes are not a workbook that can be opened (not a ZIP archive, no
  // workbook part, a workbook or relationship part or shared strings that cannot be read,
  // a workbook or relationship part over the cap for such small parts).
  static std::unique_ptr<Workbook> open(std::string_view bytes);

  // The number of sheets in workbook order (chart sheets included).
  std::size_t sheet_count() const { return sheets_.size(); }

  // Appends the lines of sheet `index` (cells joined by TAB, lines joined by LF, with a
  // LF before its first line when an earlier sheet gave lines). False when the sheet cannot be
  // read or its text would pass `text_budget` bytes; `out` is then unchanged.
  bool append_sheet_text(std::size_t index, std::string& out, std::uint64_t text_budget);

 private:
  struct Sheet {
    const Relationship* relationship = nullptr;  // the sheet's part; null when it has none
    bool has_cells = true;                       // false for chart sheets
  };
  std::unique_ptr<ZipArchive> archive_;
  Relationships relationships_;  // of the workbook part
  std::vector<Sheet> sheets_;
  SharedStrings shared_strings_;
  std::vector<bool> date_styles_;  // by cell style index
  bool wrote_line_ = false;
};

}  // namespace qvn::filetext
