// PDF: the text of every page, in page order, through poppler-cpp.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>
#include <string>

#include "qvnimbrel/base/text.hpp"
#include "readers.hpp"

namespace qvn::filetext {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

// Poppler writes its complaints about broken files to stderr unless told otherwise.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
}

}  // namespace

FileText read_pdf(std::string_view bytes) {
  silence_poppler();
  // The data is not copied: `bytes` outlives the document.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document || document->is_locked()) return {{}, TextStatus::unreadable};

  FileText result;
  const int pages = document->pages();
  bool first = true;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) {
      result.status = TextStatus::partial;
      continue;
    }
    const poppler::byte_array utf8 = page->text().to_utf8();
    const std::string_view text(utf8.data(), utf8.size());
    if (result.text.size() + text.size() + 1 > kPdfTextCap) {
      result.status = TextStatus::partial;
      break;
    }
    if (!first) result.text.push_back('\n');
    first = false;
    if (qvn::text::is_valid_utf8(text)) {
      result.text.append(text);
    } else {
      result.text.append(qvn::text::utf8_lossy(text));
    }
  }
  return result;
}

}  // namespace qvn::filetext
