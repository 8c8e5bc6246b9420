// What there is to inspect in a decoded request body: prompt items, media for the Engine,
// the text of attached documents, the inspection gate, masking and device findings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/detect/prompt_items.hpp"
#include "qvnimbrel/detect/redaction.hpp"
#include "qvnimbrel/guard/wire.hpp"

namespace qvn::pipeline {

// The base64 length of 50 MiB: the longest media or attachment data text taken.
inline constexpr std::size_t kMaxAttachmentBase64 = 69905067;

// What the fold takes from the texts of a prompt, found by the scan that masks them.
struct TextFindings {
  std::vector<std::string> leak_categories;  // once each, in vocabulary order
  bool maskable = false;                     // masking changes some text
  // The masked texts joined with "\n\n", cut to the characters an event keeps.
  std::string preview;
};

struct AssembledPrompt {
  // The items in walk order, their texts masked: what the Engine, the classifier and drift
  // samples are given.
  std::vector<detect::PromptItem> masked_items;
  // Per item: its text as found when masking changed it; nothing when the text as found is
  // its masked text (held once, in masked_items).
  std::vector<std::optional<std::string>> found_texts;
  bool structured = false;
  std::vector<guard::MediaPart> media;
  std::size_t attachments = 0;  // attached documents that yielded text
  // Attached documents that were not read in full, for any reason: data that is not
  // canonical base64 or past the cap, a form that is not read (a plain-text or content-block
  // source, inline data that is neither an image nor audio, an input file carried in the
  // body), text that could not be extracted (unsupported, over the cap, corrupt, partly
  // read), or a media part or document that repeats a key by which it is read. The request
  // was not scanned whole.
  std::size_t unreadable_attachments = 0;
  // True when the gate passed only for such documents: the rest holds nothing to inspect,
  // so there is nothing for the Engine; the request is recorded as not read whole.
  bool only_unread = false;
  bool rewritable = false;
  std::vector<detect::DeviceFinding> device_findings;
  TextFindings findings;
  std::size_t text_bytes = 0;  // of the texts as found whose trimmed form is not empty

  bool has_media() const { return !media.empty(); }
  // The text of item `i` as found in the body.
  std::string_view item_text(std::size_t i) const;
  // The texts as found whose trimmed form is not empty, in order.
  std::vector<std::string_view> texts() const;
};

// The prompt of a decoded body, or nothing when the request is not inspected (not JSON, or
// at most three characters of text without media and with no attached document left unread).
std::optional<AssembledPrompt> assemble_prompt(std::string_view body);

void extract_media_parts(const Json& value, std::vector<guard::MediaPart>& out);

struct FilePartTexts {
  std::vector<std::string> texts;  // non-blank texts, untrimmed, in document order
  std::size_t unreadable = 0;      // attached documents not read in full, for any reason
};
void extract_file_parts(const Json& value, FilePartTexts& out);
// Whether extract_file_parts may find a document in the JSON text `body`: false only when
// it holds neither a "document" string nor a "file_data" key, nor a \u escape that could
// spell either. Documents are the one slow part of assembly (their text is extracted).
bool may_carry_document(std::string_view body);

std::optional<guard::MediaPart> make_media_part(std::string_view mime_type, std::string_view data);
// (MIME type, data text) of a "data:...;base64," URL.
std::optional<std::pair<std::string, std::string>> parse_base64_data_url(std::string_view text);
// Strict, canonical, padded standard base64 within kMaxAttachmentBase64 characters.
std::optional<std::string> decode_attachment_base64(std::string_view text);
std::string attachment_name_for_mime(std::string_view mime_type);
std::string choose_attachment_name(const std::optional<std::string>& name, std::string_view bytes);

// The texts of `items` whose trimmed form is not empty, in order.
std::vector<std::string_view> non_blank_texts(const std::vector<detect::PromptItem>& items);
// Texts joined with "\n\n".
std::string join_texts(const std::vector<std::string_view>& texts);

}  // namespace qvn::pipeline
