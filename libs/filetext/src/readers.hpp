// The readers behind extract_file_text, one per kind of file. Each gets bytes already
// within its kind's size cap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qvnimbrel/filetext/filetext.hpp"

namespace qvn::filetext {

// The page content that text extraction from one PDF may decode in all (the same as the
// inflation budget of one archive). Its time grows with that content, and pages can share
// one stream or list it many times, so the pages past the budget are left out.
inline constexpr std::uint64_t kPdfContentBudget = kInflateTotalCap;

FileText read_plain_text(std::string_view bytes);
FileText read_pdf(std::string_view bytes);
// With `content_budget` bytes of decoded page content in all (kPdfContentBudget above).
FileText read_pdf(std::string_view bytes, std::uint64_t content_budget);
FileText read_docx(std::string_view bytes);
FileText read_workbook(std::string_view bytes);

// The paragraph text of a word-processing document body (the bytes of
// "word/document.xml"), found by plain string search.
std::string docx_body_text(std::string_view document_xml);

}  // namespace qvn::filetext
