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

struct AssembledPrompt {
  std::vector<detect::PromptItem> items;
  bool structured = false;
  std::vector<guard::MediaPart> media;
  std::size_t attachments = 0;  // attached documents that yielded text
  // Attached documents whose text could not be read in full (unsupported, over the cap,
  // corrupt, partly read): the request was not scanned whole.
  std::size_t unreadable_attachments = 0;
  std::vector<std::string> texts;  // item texts whose trimmed form is not empty
  bool rewritable = false;
  std::vector<detect::PromptItem> masked_items;
  std::vector<detect::DeviceFinding> device_findings;

  bool has_media() const { return !media.empty(); }
};

// The prompt of a decoded body, or nothing when the request is not inspected (not JSON, or
// at most three characters of text without media).
std::optional<AssembledPrompt> assemble_prompt(std::string_view body);

void extract_media_parts(const Json& value, std::vector<guard::MediaPart>& out);

struct FilePartTexts {
  std::vector<std::string> texts;  // non-blank texts, untrimmed, in document order
  std::size_t unreadable = 0;
};
void extract_file_parts(const Json& value, FilePartTexts& out);

std::optional<guard::MediaPart> make_media_part(std::string_view mime_type, std::string_view data);
// (MIME type, data text) of a "data:...;base64," URL.
std::optional<std::pair<std::string, std::string>> parse_base64_data_url(std::string_view text);
// Strict, canonical, padded standard base64 within kMaxAttachmentBase64 characters.
std::optional<std::string> decode_attachment_base64(std::string_view text);
std::string attachment_name_for_mime(std::string_view mime_type);
std::string choose_attachment_name(const std::optional<std::string>& name, std::string_view bytes);
std::vector<detect::PromptItem> mask_messages(const std::vector<detect::PromptItem>& items);

// The texts of `items` whose trimmed form is not empty, in order.
std::vector<std::string> non_blank_texts(const std::vector<detect::PromptItem>& items);
// Texts joined with "\n\n".
std::string join_texts(const std::vector<std::string>& texts);

}  // namespace qvn::pipeline
