#include "workbook.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "cell_text.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/filetext/filetext.hpp"
#include "xml_pull.hpp"

namespace qvn::filetext {
namespace {

constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxColumns = 16384;
// The workbook part, the relationship parts and the styles are a few KiB in real
// workbooks; they are read whole, so they get a far smaller cap than the parts that hold
// the text (sheets and shared strings).
constexpr std::uint64_t kSmallPartCap = 8 << 20;

std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A relationship target as an entry name: absolute ("/xl/x.xml") or relative to `base_dir`,
// with "." and ".." segments resolved.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  std::string joined;
  if (target.starts_with('/')) {
    joined = std::string(target.substr(1));
  } else if (base_dir.empty()) {
    joined = std::string(target);
  } else {
    joined = std::string(base_dir) + "/" + std::string(target);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

// Calls `on_element(pull, depth)` for every start tag of the first root element of `xml`
// (the root itself at depth 1). False when the XML breaks off.
template <class OnElement>
bool for_each_element(std::string_view xml, OnElement&& on_element) {
  XmlPull pull(xml);
  int depth = 0;
  for (;;) {
    switch (pull.next()) {
      case XmlPull::Event::start:
        ++depth;
        on_element(pull, depth);
        break;
      case XmlPull::Event::end:
        if (depth > 0 && --depth == 0) return true;
        break;
      case XmlPull::Event::text:
        break;
      case XmlPull::Event::done:
        return true;
      case XmlPull::Event::error:
        return false;
    }
  }
}

// A small part read whole; false when it is there but cannot be read (over the small-part
// cap, corrupt). `data` stays empty when the part is missing.
bool read_small_part(ZipArchive& archive, const std::string& name, std::string& data) {
  EntryRead entry = archive.read(name, kSmallPartCap);
  if (entry.status == EntryStatus::missing) return true;
  if (entry.status != EntryStatus::ok) return false;
  data = std::move(entry.data);
  return true;
}

// The relationships of `part` (from "<dir>/_rels/<file>.rels"), by id; none when the
// relationship part is missing. False when it is there but cannot be read.
bool read_relationships(ZipArchive& archive, std::string_view part, Relationships& out) {
  const std::string_view dir = directory_of(part);
  const std::string_view file = part.substr(dir.empty() ? 0 : dir.size() + 1);
  const std::string rels_name = (dir.empty() ? std::string() : std::string(dir) + "/") + "_rels/" +
                                std::string(file) + ".rels";
  std::string xml;
  if (!read_small_part(archive, rels_name, xml)) return false;
  std::string id, type, target, mode;
  return for_each_element(xml, [&](const XmlPull& pull, int depth) {
    if (depth != 2 || pull.local_name() != "Relationship") return;
    if (pull.attribute("TargetMode", mode) && mode == "External") return;
    if (!pull.attribute("Id", id)) id.clear();
    if (!pull.attribute("Type", type)) type.clear();
    if (!pull.attribute("Target", target)) target.clear();
    out.emplace(id, Relationship{type, resolve_target(dir, target)});
  });
}

bool type_is(std::string_view type, std::string_view suffix) {
  return type.ends_with(suffix);
}

// An attribute as an int the way lenient readers take it: leading white space and digits
// up to the first other character; `fallback` when there are none.
int int_attribute(const XmlPull& pull, std::string_view name, int fallback) {
  std::string text;
  if (!pull.attribute(name, text)) return fallback;
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  return ec == std::errc() ? value : fallback;
}

// Which cell styles (indexes into <cellXfs>) show numbers as dates or times; none when the
// styles cannot be read.
std::vector<bool> read_date_styles(std::string_view xml) {
  std::map<int, bool> date_formats;  // custom number formats, by id
  std::vector<int> style_formats;    // the number format of each cell style
  bool seen_formats = false, in_formats = false;
  bool seen_styles = false, in_styles = false;
  const bool read = for_each_element(xml, [&](const XmlPull& pull, int depth) {
    const std::string_view name = pull.local_name();
    if (depth == 2) {
      // Only the first <numFmts> and the first <cellXfs> count.
      in_formats = !seen_formats && name == "numFmts";
      seen_formats = seen_formats || in_formats;
      in_styles = !seen_styles && name == "cellXfs";
      seen_styles = seen_styles || in_styles;
    } else if (depth == 3 && in_formats && name == "numFmt") {
      const int id = int_attribute(pull, "numFmtId", -1);
      std::string code;
      pull.attribute("formatCode", code);
      date_formats[id] = is_date_format(id, code);
    } else if (depth == 3 && in_styles && name == "xf") {
      style_formats.push_back(int_attribute(pull, "numFmtId", 0));
    }
  });
  std::vector<bool> out;
  if (!read) return out;
  out.reserve(style_formats.size());
  for (const int id : style_formats) {
    const auto custom = date_formats.find(id);
    out.push_back(custom != date_formats.end() ? custom->second : is_date_format(id, {}));
  }
  return out;
}

// "B3" as (row 3, column 2). False when it is not a reference within the sheet limits.
bool parse_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& column) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  while (i < ref.size()) {
    char letter = ref[i];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') break;
    col = col * 26 + static_cast<std::uint32_t>(letter - 'A' + 1);
    if (col > kMaxColumns) return false;
    ++i;
  }
  std::uint32_t r = 0;
  const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  if (i == 0 || ec != std::errc() || end != ref.data() + ref.size() || r == 0 || r > kMaxRows) {
    return false;
  }
  row = r;
  column = col;
  return true;
}

bool parse_number(std::string_view text, double& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// One non-empty cell: its text lives in the sheet's arena, or is a shared string.
struct Cell {
  std::uint32_t row;
  std::uint32_t column;
  bool shared;
  std::uint32_t length;  // of the arena text
  std::uint64_t offset;  // into the arena, or the shared string's index
};

struct CellState {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::string type;
  std::size_t style = 0;
  bool has_value = false;
  bool has_inline = false;
  std::string value;
  std::string inline_text;
};

}  // namespace

std::unique_ptr<Workbook> Workbook::open(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes, kInflateEntryCap, kInflateTotalCap);
  if (!archive) return nullptr;
  std::unique_ptr<Workbook> book(new Workbook());

  std::string workbook_part = "xl/workbook.xml";
  {
    Relationships package;
    if (!read_relationships(*archive, "", package)) return nullptr;
    for (const auto& [id, rel] : package) {
      if (type_is(rel.type, "/officeDocument")) {
        workbook_part = rel.target;
        break;
      }
    }
  }
  std::string workbook;
  if (!read_small_part(*archive, workbook_part, workbook) || workbook.empty()) return nullptr;
  if (!read_relationships(*archive, workbook_part, book->relationships_)) return nullptr;

  // The <sheet> children of the first <sheets> in the workbook element, in workbook order.
  bool seen_sheets = false, in_sheets = false;
  std::string id;
  const bool read = for_each_element(workbook, [&](const XmlPull& pull, int depth) {
    if (depth == 2) {
      in_sheets = !seen_sheets && pull.local_name() == "sheets";
      seen_sheets = seen_sheets || in_sheets;
      return;
    }
    if (depth != 3 || !in_sheets || pull.local_name() != "sheet") return;
    Sheet sheet;
    if (!pull.prefixed_attribute("id", id)) id.clear();
    const auto rel = book->relationships_.find(id);
    if (rel != book->relationships_.end()) {
      sheet.relationship = &rel->second;
      sheet.has_cells = !type_is(rel->second.type, "/chartsheet");
    }
    book->sheets_.push_back(sheet);
  });
  if (!read || book->sheets_.empty()) return nullptr;
  workbook = std::string();

  const std::string_view dir = directory_of(workbook_part);
  std::string strings_part;
  std::string styles_part;
  for (const auto& [rel_id, rel] : book->relationships_) {
    if (type_is(rel.type, "/sharedStrings")) strings_part = rel.target;
    if (type_is(rel.type, "/styles")) styles_part = rel.target;
  }
  if (strings_part.empty()) strings_part = resolve_target(dir, "sharedStrings.xml");
  if (styles_part.empty()) styles_part = resolve_target(dir, "styles.xml");

  // Shared strings hold most of a workbook's text: when they are there but cannot be
  // read, the workbook cannot be read.
  EntryRead strings = archive->read(strings_part);
  if (strings.status == EntryStatus::ok) {
    if (!book->shared_strings_.read(strings.data)) return nullptr;
  } else if (strings.status != EntryStatus::missing) {
    return nullptr;
  }
  strings.data = std::string();
  // Styles only decide whether a number is shown as a date serial, so styles that cannot
  // be read (over the small-part cap among them) leave every cell's text in place.
  std::string styles;
  if (read_small_part(*archive, styles_part, styles)) {
    book->date_styles_ = read_date_styles(styles);
  }

  book->archive_ = std::move(archive);
  return book;
}

bool Workbook::append_sheet_text(std::size_t index, std::string& out, std::uint64_t text_budget) {
  const Sheet& sheet = sheets_.at(index);
  if (!sheet.has_cells) return true;
  if (sheet.relationship == nullptr || sheet.relationship->target.empty()) return false;
  EntryRead entry = archive_->read(sheet.relationship->target);
  if (entry.status != EntryStatus::ok) return false;

  std::vector<Cell> cells;
  std::string arena;
  // Invalid UTF-8 is replaced here, not in the joined text, so that the text budget counts
  // the bytes the text will have (a replacement character is three bytes for each one).
  const auto add_text = [&](const CellState& c, std::string_view text) {
    std::string lossy;
    if (!qvn::text::is_valid_utf8(text)) text = lossy = qvn::text::utf8_lossy(text);
    cells.push_back(
        Cell{c.row, c.column, false, static_cast<std::uint32_t>(text.size()), arena.size()});
    arena.append(text);
  };
  const auto finish_cell = [&](CellState& c) {
    if (c.type == "inlineStr") {
      if (c.has_inline)
        add_text(c, c.inline_text);
      else if (c.has_value)
        add_text(c, c.value);
      return;
    }
    if (!c.has_value) return;
    if (c.type == "s") {
      std::uint64_t i = 0;
      double number = 0;
      if (parse_number(c.value, number) && number >= 0 &&
          number < static_cast<double>(shared_strings_.size())) {
        i = static_cast<std::uint64_t>(number);
        cells.push_back(Cell{c.row, c.column, true, 0, i});
      }
    } else if (c.type == "b") {
      double number = 0;
      if (parse_number(c.value, number)) {
        add_text(c, boolean_text(number != 0));
      } else if (c.value == "true" || c.value == "false") {
        add_text(c, boolean_text(c.value == "true"));
      } else {
        add_text(c, c.value);
      }
    } else if (c.type == "n" || c.type.empty()) {
      double number = 0;
      if (parse_number(c.value, number)) {
        const bool date = c.style < date_styles_.size() && date_styles_[c.style];
        add_text(c, date ? serial_text(number) : number_text(number));
      } else if (!c.value.empty()) {
        add_text(c, c.value);
      }
    } else {
      // "str" (a formula's text), "e" (an error code), "d" (ISO 8601 text) and any
      // other type: the text as written.
      add_text(c, c.value);
    }
  };

  XmlPull pull(entry.data);
  int sheet_data_depth = 0;  // > 0 inside <sheetData>
  int depth = 0;
  std::uint32_t row = 0;
  std::uint32_t next_column = 1;
  CellState cell;
  bool in_cell = false;
  bool in_value = false;
  for (bool more = true; more;) {
    switch (pull.next()) {
      case XmlPull::Event::start: {
        ++depth;
        const std::string_view name = pull.local_name();
        if (sheet_data_depth == 0) {
          if (name == "sheetData") sheet_data_depth = depth;
          break;
        }
        std::string attr;
        if (name == "row" && !in_cell) {
          if (pull.attribute("r", attr)) {
            std::uint32_t r = 0;
            const auto [end, ec] = std::from_chars(attr.data(), attr.data() + attr.size(), r);
            if (ec != std::errc() || end != attr.data() + attr.size() || r == 0 || r > kMaxRows) {
              return false;
            }
            row = r;
          } else {
            ++row;
          }
          if (row > kMaxRows) return false;
          next_column = 1;
        } else if (name == "c" && !in_cell) {
          in_cell = true;
          cell = CellState();
          if (pull.attribute("r", attr)) {
            if (!parse_reference(attr, cell.row, cell.column)) return false;
          } else {
            cell.row = row == 0 ? 1 : row;
            cell.column = next_column;
            if (cell.column > kMaxColumns) return false;
          }
          next_column = cell.column + 1;
          if (pull.attribute("t", attr)) cell.type = attr;
          if (pull.attribute("s", attr)) {
            std::uint32_t s = 0;
            std::from_chars(attr.data(), attr.data() + attr.size(), s);
            cell.style = s;
          }
        } else if (in_cell && name == "v") {
          in_value = true;
          cell.has_value = true;
        } else if (in_cell && name == "is") {
          cell.has_inline = true;
          if (!read_string_item(pull, cell.inline_text)) return false;
          --depth;
        }
        break;
      }
      case XmlPull::Event::end: {
        const std::string_view name = pull.local_name();
        if (sheet_data_depth != 0) {
          if (depth == sheet_data_depth) {
            sheet_data_depth = 0;
          } else if (in_cell && name == "v") {
            in_value = false;
          } else if (in_cell && name == "c") {
            in_cell = false;
            in_value = false;
            finish_cell(cell);
          }
        }
        --depth;
        break;
      }
      case XmlPull::Event::text:
        if (in_value) pull.append_text(cell.value);
        break;
      case XmlPull::Event::done:
        more = false;
        break;
      case XmlPull::Event::error:
        return false;
    }
  }
  entry.data = std::string();
  if (cells.empty()) return true;

  // The rectangle from the first to the last non-empty row and column.
  std::uint32_t top = kMaxRows, bottom = 0, left = kMaxColumns, right = 0;
  std::uint64_t text_bytes = 0;
  for (const Cell& c : cells) {
    top = std::min(top, c.row);
    bottom = std::max(bottom, c.row);
    left = std::min(left, c.column);
    right = std::max(right, c.column);
    text_bytes += c.shared ? shared_strings_.at(c.offset).size() : c.length;
  }
  const std::uint64_t rows = bottom - top + 1;
  const std::uint64_t columns = right - left + 1;
  // Tabs between the cells of a row, line feeds between rows (and one before the sheet).
  const std::uint64_t needed = text_bytes + rows * (columns - 1) + rows;
  if (needed > text_budget) return false;

  const auto before = [](const Cell& a, const Cell& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  };
  if (!std::is_sorted(cells.begin(), cells.end(), before)) {
    std::stable_sort(cells.begin(), cells.end(), before);
  }
  out.reserve(out.size() + static_cast<std::size_t>(needed));
  std::size_t next = 0;
  for (std::uint32_t r = top; r <= bottom; ++r) {
    if (wrote_line_) out.push_back('\n');
    wrote_line_ = true;
    for (std::uint32_t col = left; col <= right; ++col) {
      if (col != left) out.push_back('\t');
      // Of several cells at one position, the last one written counts.
      const Cell* found = nullptr;
      while (next < cells.size() && cells[next].row == r && cells[next].column == col) {
        found = &cells[next++];
      }
      if (found == nullptr) continue;
      if (found->shared) {
        out.append(shared_strings_.at(found->offset));
      } else {
        out.append(arena, found->offset, found->length);
      }
    }
  }
  return true;
}

}  // namespace qvn::filetext
