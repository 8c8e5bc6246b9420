// The readers behind extract_file_text, one per kind of file. Each gets bytes already
// within its kind's size cap.
#pragma once

#include <string>
#include <string_view>

#include "qvnimbrel/filetext/filetext.hpp"

namespace qvn::filetext {

FileText read_plain_text(std::string_view bytes);
FileText read_pdf(std::string_view bytes);
FileText read_docx(std::string_view bytes);
FileText read_workbook(std::string_view bytes);

// The paragraph text of a word-processing document body (the bytes of
// "word/document.xml"), found by plain string search.
std::string docx_body_text(std::string_view document_xml);

}  // namespace qvn::filetext
