// Text of attached files: plain text, PDF, word-processing documents (.docx) and
// workbooks (.xlsx, .xlsm), chosen by the file name's extension, within a size cap per kind.
//
// Pure functions on bytes in memory: they write nothing, keep no state and may be called
// from several threads at once. Neither throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::filetext {

// Whether the text beside it is the whole text of the file.
enum class TextStatus {
  read,         // the file was read in full (its text may still be empty, e.g. empty bytes)
  partial,      // some pages or sheets could not be read and were left out of the text
  unsupported,  // no reader for this kind of file (images, unknown extensions): empty text
  over_cap,     // the file is larger than its kind's size cap: empty text
  unreadable,   // corrupt, encrypted, an archive entry over the inflation cap, a PDF that
                // does not load: empty text
};

struct FileText {
  std::string text;
  TextStatus status = TextStatus::read;

  // True only when nothing of the file was left unread: a caller that inspects the text
  // must record any other status as "not scanned", even when the text is not empty.
  bool fully_read() const { return status == TextStatus::read; }
};

// "read", "partial", "unsupported", "over_cap" or "unreadable".
std::string_view status_name(TextStatus status);

// One of "upload.pdf", "upload.png", "upload.jpg", "upload.gif", "upload.bmp",
// "upload.tiff", "upload.webp", "upload.heic", "upload.docx", "upload.xlsx", "upload.txt",
// from the first bytes of the file (at most 8192 are looked at).
std::string sniff_upload_name(std::string_view bytes);

// Size caps on the input bytes (a file of exactly the cap is read).
inline constexpr std::uint64_t kTextCap = 104857600;     // 100 MiB
inline constexpr std::uint64_t kPdfCap = 209715200;      // 200 MiB
inline constexpr std::uint64_t kDocumentCap = 52428800;  // 50 MiB, .docx
inline constexpr std::uint64_t kWorkbookCap = 52428800;  // 50 MiB, .xlsx and .xlsm

// The size caps extract_file_text applies; tests reach them with smaller ones.
struct FileTextCaps {
  std::uint64_t text = kTextCap;
  std::uint64_t pdf = kPdfCap;
  std::uint64_t document = kDocumentCap;
  std::uint64_t workbook = kWorkbookCap;
};

// The text of a file, by the lower-cased name's extension, or nothing with `over_cap` for
// a file larger than its kind's cap. Empty bytes give an empty text with status `read`.
FileText extract_file_text(std::string_view name, std::string_view bytes,
                           const FileTextCaps& caps = {});

// Decompression bounds for the ZIP-based kinds: no entry is inflated past
// kInflateEntryCap bytes (such an entry is unreadable), and one archive inflates at most
// kInflateTotalCap bytes in all.
inline constexpr std::uint64_t kInflateEntryCap = 2 * kDocumentCap;  // 100 MiB
inline constexpr std::uint64_t kInflateTotalCap = 4 * kDocumentCap;  // 200 MiB
// A workbook's text is at most this long, and at most kWorkbookTextExpansion times the
// workbook's size (about what deflate can expand data by), so that a few cells far apart
// cannot turn a small file into a text of empty cells of hundreds of MiB. A sheet that
// would pass it is left out.
inline constexpr std::uint64_t kWorkbookTextCap = 4 * kWorkbookCap;  // 200 MiB
inline constexpr std::uint64_t kWorkbookTextExpansion = 1024;
// A PDF's text is at most this long; the pages after it are left out.
inline constexpr std::uint64_t kPdfTextCap = 2 * kPdfCap;  // 400 MiB

}  // namespace qvn::filetext
