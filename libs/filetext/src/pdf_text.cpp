// PDF: the text of every page, in page order, through poppler-cpp.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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

// The CPU time the calling thread has used, or nothing when the clock cannot be read.
std::optional<std::chrono::nanoseconds> thread_cpu_time() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::nullopt;
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Whether the thread has used `budget` of CPU time since `start`; a clock that cannot be
// read counts as spent, so that the bound holds.
bool budget_spent(std::optional<std::chrono::nanoseconds> start, std::chrono::nanoseconds budget) {
  const std::optional<std::chrono::nanoseconds> now = thread_cpu_time();
  return !start || !now || *now - *start >= budget;
}

}  // namespace

FileText read_pdf(std::string_view bytes, std::chrono::nanoseconds cpu_budget) {
  // Loading the document counts too: repairing a broken cross-reference table scans it all.
  const std::optional<std::chrono::nanoseconds> start = thread_cpu_time();
  silence_poppler();
  // The data is not copied: `bytes` outlives the document.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document || document->is_locked()) return {{}, TextStatus::unreadable};

  FileText result;
  const int pages = document->pages();
  bool first = true;
  for (int i = 0; i < pages; ++i) {
    if (i > 0 && budget_spent(start, cpu_budget)) {
      result.status = TextStatus::partial;
      break;
    }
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
