// The readers behind extract_file_text, one per kind of file. Each gets bytes already
// within its kind's size cap.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "qvnimbrel/filetext/filetext.hpp"

namespace qvn::filetext {

FileText read_plain_text(std::string_view bytes);
// The CPU time of the calling thread that reading one PDF may use. A crafted PDF can make
// the PDF reader work for hours across many pages that share one costly content stream, and
// neither loading a document nor reading one page can be interrupted through the reader, so
// the time is checked between pages: once the load and the pages read so far have used the
// budget, the remaining pages are left out (status partial). One document thus costs at
// most the budget plus one page (plus its load, where loading alone passes the budget).
inline constexpr std::chrono::nanoseconds kPdfCpuBudget = std::chrono::seconds(30);

// The first page is always read; the pages after the budget ran out are left out.
FileText read_pdf(std::string_view bytes, std::chrono::nanoseconds cpu_budget = kPdfCpuBudget);
FileText read_docx(std::string_view bytes);
FileText read_workbook(std::string_view bytes);

// The paragraph text of a word-processing document body (the bytes of
// "word/document.xml"), found by plain string search.
std::string docx_body_text(std::string_view document_xml);

}  // namespace qvn::filetext
