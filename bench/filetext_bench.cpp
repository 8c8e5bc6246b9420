// Extraction throughput per kind of attachment, on inputs built in memory at start.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "qvnimbrel/filetext/filetext.hpp"
#include "qvnimbrel/testing/pdf_document.hpp"
#include "qvnimbrel/testing/zip_archive.hpp"

namespace {

// Builds a zipped word-processing document whose body XML grows past 10 MiB (10u << 20 =
// 10,485,760 bytes). The size is checked before each append, so the body ends up to one paragraph
// over that size.
std::string docx_10mib() {
  std::string body = "<w:document xmlns:w=\"w\"><w:body>";
  // The counter only numbers the paragraphs, and the size test ends the loop. Each paragraph
  // carries an escaped ampersand, a tab run and a preserved-space run next to the plain text.
  for (int i = 0; body.size() < (10u << 20); ++i) {
    body += "<w:p w:rsidR=\"00A1\"><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:t>Paragraph " +
            std::to_string(i) +
            " of the quarterly report &amp; notes</w:t></w:r><w:r><w:tab/></w:r><w:r>"
            "<w:t xml:space=\"preserve\"> card 4111 1111 1111 1111</w:t></w:r></w:p>";
  }
  body += "</w:body></w:document>";
  return qvn::testing::zip_archive(
      {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", body}});
}

// 1000 rows of 100 cells: shared strings, numbers, booleans and dates.
std::string workbook_100k() {
  const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string shared = "<sst>";
  for (int i = 0; i < 1000; ++i) shared += "<si><t>name " + std::to_string(i) + "</t></si>";
  shared += "</sst>";
  std::string sheet = "<worksheet><sheetData>";
  for (int r = 1; r <= 1000; ++r) {
    sheet += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 100; ++c) {
      // The two column letters come from c / 26 % 26 and c % 26. For example, c = 27 in row 5
      // gives ref "BB5", and c = 0 gives "AA".
      const std::string ref = std::string(1, static_cast<char>('A' + c / 26 % 26)) +
                              static_cast<char>('A' + c % 26) + std::to_string(r);
      // Cell kinds cycle by column: a shared-string index, a decimal number, a boolean true, and a
      // number with style index 1, which the style sheet's second xf ties to numFmtId 14.
      switch (c % 4) {
        case 0:
          // r % 1000 keeps the index inside the 1000 shared strings, so row 1000 points at index
          // 0.
          sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(r % 1000) + "</v></c>";
          break;
        case 1:
          // For r = 2, c = 1 this is 3.5, which std::to_string writes as "3.500000".
          sheet += "<c r=\"" + ref + "\"><v>" + std::to_string(r * 1.25 + c) + "</v></c>";
          break;
        case 2:
          sheet += "<c r=\"" + ref + "\" t=\"b\"><v>1</v></c>";
          break;
        default:
          sheet += "<c r=\"" + ref + "\" s=\"1\"><v>45000.5</v></c>";
          break;
      }
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  // The workbook's r:id rId1 resolves through the relationships part to worksheets/sheet1.xml.
  // Shared strings and styles are reached by their type URIs under ns.
  return qvn::testing::zip_archive({
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
       "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Type=\"" + ns +
           "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + ns +
           "sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + ns +
           "styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/sharedStrings.xml", shared},
      {"xl/styles.xml",
       "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>"},
  });
}

// A PDF of 20 pages, each with 40 lines of Helvetica text.
std::string pdf_20_pages() {
  const int pages = 20;
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Object numbering: 1 is the catalog, 2 the page tree, page i is 3+2i and its content stream is
  // 4+2i. With 20 pages the font lands at 3+40 = 43.
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  const int font = 3 + 2 * pages;
  for (int i = 0; i < pages; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 " +
        std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    // Sets font size 10 and leading 12 from (72, 760). Each T* steps down 12 units, so 40 lines
    // span 480 units.
    std::string content = "BT /F1 10 Tf 12 TL 72 760 Td ";
    for (int line = 0; line < 40; ++line) {
      content += "(Page " + std::to_string(i + 1) + " line " + std::to_string(line) +
                 ": the quick brown fox jumps over the lazy dog 4111 1111) Tj T* ";
    }
    content += "ET";
    // /Length counts only the content bytes, not the newlines around stream and endstream.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // The references above count objects from 1 in push order, so the push order has to match them.
  return qvn::testing::pdf_of_objects(objects);
}

// Repeats a line with a two-byte UTF-8 sequence and a 0xFF byte, which never occurs in UTF-8,
// until the text reaches 10 MiB.
std::string text_10mib() {
  std::string out;
  while (out.size() < (10u << 20)) out += "plain line with caf\xC3\xA9 and a bad \xFF byte\n";
  return out;
}

// Extracts text from the same bytes on every iteration. Any status other than read marks the run
// as failed, but the loop keeps going.
void run(benchmark::State& state, const char* name, const std::string& bytes) {
  std::size_t text = 0;
  for (auto _ : state) {
    const auto result = qvn::filetext::extract_file_text(name, bytes);
    if (result.status != qvn::filetext::TextStatus::read) state.SkipWithError("not read");
    // Only the last iteration's text size is kept, and it is reported as text_bytes.
    text = result.text.size();
    benchmark::DoNotOptimize(result.text.data());
  }
  // Throughput is measured on input bytes, not on the text extracted.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["input_bytes"] = static_cast<double>(bytes.size());
  state.counters["text_bytes"] = static_cast<double>(text);
}

void BM_DocxTenMiBBody(benchmark::State& state) {
  // The function-local static builds the input once, on the first call, which keeps its
  // construction outside the timed loop.
  static const std::string bytes = docx_10mib();
  run(state, "report.docx", bytes);
}
BENCHMARK(BM_DocxTenMiBBody)->Unit(benchmark::kMillisecond);

void BM_Workbook100kCells(benchmark::State& state) {
  static const std::string bytes = workbook_100k();
  run(state, "table.xlsx", bytes);
}
BENCHMARK(BM_Workbook100kCells)->Unit(benchmark::kMillisecond);

void BM_Pdf20Pages(benchmark::State& state) {
  static const std::string bytes = pdf_20_pages();
  run(state, "paper.pdf", bytes);
}
BENCHMARK(BM_Pdf20Pages)->Unit(benchmark::kMillisecond);

void BM_PlainText10MiB(benchmark::State& state) {
  static const std::string bytes = text_10mib();
  run(state, "notes.txt", bytes);
}
BENCHMARK(BM_PlainText10MiB)->Unit(benchmark::kMillisecond);

void BM_Sniff(benchmark::State& state) {
  // This static is separate from the one in BM_DocxTenMiBBody, so the 10 MiB archive is built
  // again here. Only the sniff call is timed.
  static const std::string bytes = docx_10mib();
  for (auto _ : state) benchmark::DoNotOptimize(qvn::filetext::sniff_upload_name(bytes));
}
BENCHMARK(BM_Sniff);

}  // namespace

BENCHMARK_MAIN();
