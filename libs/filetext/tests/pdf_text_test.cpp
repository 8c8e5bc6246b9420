#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdf_content.hpp"
#include "qvnimbrel/filetext/filetext.hpp"
#include "readers.hpp"

namespace qvn::filetext {
namespace {

// `chunk` repeated `times` times, deflated (zlib format) without building the whole input.
std::string deflated(const std::string& chunk, std::size_t times) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  std::string out;
  char buffer[65536];
  for (std::size_t i = 0; i <= times; ++i) {
    const bool last = i == times;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(chunk.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string stream(const std::string& dict_entries, const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " " + dict_entries + " >>\nstream\n" + data +
         "\nendstream";
}

// A PDF whose object i + 1 is objects[i]: object 1 is the catalog, 2 the page tree and 3
// the font; `pages` are object numbers.
std::string pdf_of(const std::vector<std::string>& objects, const std::vector<int>& pages) {
  std::string kids;
  for (int page : pages) kids += std::to_string(page) + " 0 R ";
  std::vector<std::string> all = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  all.insert(all.end(), objects.begin(), objects.end());
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < all.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + all[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(all.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    const std::string digits = std::to_string(offset);
    out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(all.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string page(const std::string& contents) {
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 "
         "R >> >> /Contents " +
         contents + " >>";
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

// Ten pages share one content stream of 100000 bytes: a budget for four of them reads four.
TEST(PdfText, PagesPastTheContentBudgetAreLeftOut) {
  std::string content = "BT /F1 12 Tf 72 720 Td (shared) Tj ET";
  content.resize(100000, ' ');
  std::vector<std::string> objects = {stream("/Filter /FlateDecode", deflated(content, 1))};
  std::vector<int> pages;
  for (int i = 0; i < 10; ++i) {
    objects.push_back(page("4 0 R"));
    pages.push_back(5 + i);
  }
  const std::string pdf = pdf_of(objects, pages);

  FileText result = read_pdf(pdf, 450000);
  EXPECT_EQ(result.status, TextStatus::partial);
  EXPECT_EQ(count_of(result.text, "shared"), 4u) << result.text;
  result = read_pdf(pdf, 1000000);
  EXPECT_EQ(result.status, TextStatus::read);
  EXPECT_EQ(count_of(result.text, "shared"), 10u) << result.text;
}

// A page that lists one 100 MiB stream three times is never handed to the PDF reader.
TEST(PdfText, PageOverTheWholeBudgetIsNotRead) {
  const std::string bomb = deflated(std::string(1 << 20, ' '), 100);
  const std::string pdf =
      pdf_of({stream("/Filter /FlateDecode", bomb), page("[4 0 R 4 0 R 4 0 R]")}, {5});
  ASSERT_LT(pdf.size(), 1u << 20);
  const FileText result = extract_file_text("bomb.pdf", pdf);
  EXPECT_EQ(result.status, TextStatus::partial);
  EXPECT_EQ(result.text, "");
}

TEST(PdfContent, DecodedSizesOfPageContents) {
  const std::string raw(1000, ' ');
  const std::string flate = deflated(raw, 5);  // 5000 bytes
  // Two page objects inside an object stream, one with an escaped key name.
  const std::string in_stream_1 = "<< /Type /Page /Contents 4 0 R >>";
  const std::string in_stream_2 = "<< /Cont#65nts [4 0 R 4 0 R] >>";
  const std::string header = "7 0 8 " + std::to_string(in_stream_1.size() + 1) + " ";
  const std::string object_stream =
      stream("/Type /ObjStm /N 2 /First " + std::to_string(header.size()) + " /Filter /Fl",
             deflated(header + in_stream_1 + " " + in_stream_2, 1));
  const struct {
    const char* what;
    std::string pdf;
    std::uint64_t limit;
    std::vector<std::uint64_t> sizes;
  } cases[] = {
      {"unfiltered", pdf_of({stream("", raw), page("4 0 R")}, {5}), 1 << 20, {1000}},
      {"flate",
       pdf_of({stream("/Filter /FlateDecode", flate), page("4 0 R")}, {5}),
       1 << 20,
       {5000}},
      {"flate twice",
       pdf_of({stream("/Filter [/Fl /FlateDecode]", deflated(flate, 1)), page("4 0 R")}, {5}),
       1 << 20,
       {5000}},
      {"shared and listed again",
       pdf_of({stream("", raw), page("4 0 R"), page("[4 0 R 4 0 R 4 0 R]"), page("4 0 R")},
              {5, 6, 7}),
       1 << 20,
       {3000, 1000, 1000}},
      {"indirect array",
       pdf_of({stream("", raw), page("6 0 R"), "[4 0 R 4 0 R]"}, {5}),
       1 << 20,
       {2000}},
      {"other filter",
       pdf_of({stream("/Filter /LZWDecode", raw), page("4 0 R")}, {5}),
       1 << 20,
       {4000}},
      {"does not inflate",
       pdf_of({stream("/Filter /FlateDecode", raw), page("4 0 R")}, {5}),
       1 << 20,
       {4000}},
      {"at the limit", pdf_of({stream("", raw), page("[4 0 R 4 0 R]")}, {5}), 1500, {1500}},
      // Which definition of a number the reader takes is not known: the largest counts.
      {"defined twice",
       pdf_of({stream("", raw), page("4 0 R")}, {5}) + "4 0 obj\n" + stream("", "x") + "\nendobj\n",
       1 << 20,
       {1000}},
      {"no contents", pdf_of({stream("", raw), page("null")}, {5}), 1 << 20, {}},
      {"object stream", pdf_of({stream("", raw), object_stream}, {7, 8}), 1 << 20, {2000, 1000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_content_sizes(c.pdf, c.limit), c.sizes) << c.what;
  }
}

}  // namespace
}  // namespace qvn::filetext
