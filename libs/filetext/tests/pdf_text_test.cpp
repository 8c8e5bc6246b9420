/*
 * Tests that `read_pdf` keeps to its CPU-time budget. It builds a PDF in memory whose pages all
 * draw the same content stream, then reads it with a zero budget and with the default one. How
 * often "shared" appears in the text shows how many pages were read. A zero budget still reads the
 * first page: it reports partial when pages are left, and read when that page is the whole
 * document.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvnimbrel/filetext/filetext.hpp"
#include "qvnimbrel/testing/pdf_document.hpp"
#include "readers.hpp"

namespace qvn::filetext {
namespace {

// A PDF of `page_count` pages that all show one content stream (object 4).
std::string shared_stream_pdf(int page_count) {
  const std::string content = "BT /F1 12 Tf 72 720 Td (shared) Tj ET";
  std::string kids;
  // Pages come after the catalog, page tree, font and content (objects 1 to 4), so they are
  // numbered from 5; three pages give kids "5 0 R 6 0 R 7 0 R ".
  for (int i = 0; i < page_count; ++i) kids += std::to_string(5 + i) + " 0 R ";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) + " >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
  for (int i = 0; i < page_count; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
        ">> >> /Contents 4 0 R >>");
  }
  return qvn::testing::pdf_of_objects(objects);
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  // Each search restarts one byte past the last match, so overlapping occurrences are counted as
  // well.
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

// With no CPU time to spend, the first page is read and the rest are left out.
TEST(PdfText, PagesAfterTheCpuBudgetAreLeftOut) {
  const std::string pdf = shared_stream_pdf(4);

  FileText result = read_pdf(pdf, std::chrono::nanoseconds(0));
  EXPECT_EQ(result.status, TextStatus::partial);
  // Exactly one match proves the first page is read even with no budget at all.
  EXPECT_EQ(count_of(result.text, "shared"), 1u) << result.text;

  result = read_pdf(pdf);
  EXPECT_EQ(result.status, TextStatus::read);
  EXPECT_EQ(count_of(result.text, "shared"), 4u) << result.text;

  // With a single page nothing is left out, so even a zero budget reports read.
  const FileText one_page = read_pdf(shared_stream_pdf(1), std::chrono::nanoseconds(0));
  EXPECT_EQ(one_page.status, TextStatus::read);
  EXPECT_EQ(count_of(one_page.text, "shared"), 1u) << one_page.text;
}

}  // namespace
}  // namespace qvn::filetext
