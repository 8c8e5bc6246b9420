#include "qvnimbrel/pipeline/prompt_assembly.hpp"

#include <array>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/detect/prompt_like.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/filetext/filetext.hpp"

namespace qvn::pipeline {

namespace {

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* m = json_member(object, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

const Json* object_member(const Json& object, std::string_view key) {
  const Json* m = json_member(object, key);
  return m && m->is_object() ? m : nullptr;
}

bool is_media_mime(std::string_view mime) {
  return mime.starts_with("image/") || mime.starts_with("audio/");
}

// The media part of one object by the first sub-step that applies, or nothing.
std::optional<guard::MediaPart> media_of_object(const Json& object) {
  const std::string* type = string_member(object, "type");
  if (type && (*type == "image" || *type == "document")) {
    if (const Json* source = object_member(object, "source")) {
      const std::string* source_type = string_member(*source, "type");
      const std::string* data = string_member(*source, "data");
      if (source_type && *source_type == "base64" && data) {
        const std::string* media_type = string_member(*source, "media_type");
        std::string mime = media_type ? *media_type : "application/octet-stream";
        if (is_media_mime(mime)) return make_media_part(mime, *data);
        return std::nullopt;
      }
    }
  }
  if (type && (*type == "image_url" || *type == "input_image")) {
    const std::string* url = string_member(object, "image_url");
    if (!url) {
      if (const Json* image_url = object_member(object, "image_url")) {
        url = string_member(*image_url, "url");
      }
    }
    if (url) {
      if (auto parsed = parse_base64_data_url(*url)) {
        return make_media_part(parsed->first, parsed->second);
      }
    }
  }
  for (std::string_view key : {"inlineData", "inline_data"}) {
    const Json* inline_data = object_member(object, key);
    if (!inline_data) continue;
    const std::string* data = string_member(*inline_data, "data");
    if (!data) continue;
    const std::string* mime_type = string_member(*inline_data, "mimeType");
    if (!mime_type) mime_type = string_member(*inline_data, "mime_type");
    std::string mime = mime_type ? *mime_type : "application/octet-stream";
    if (is_media_mime(mime)) return make_media_part(mime, *data);
  }
  return std::nullopt;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A document source that names where the document is rather than carrying it: its bytes
// never pass the proxy, so there is nothing here to read.
bool is_reference_source(const std::string* source_type) {
  return source_type && (*source_type == "url" || *source_type == "file");
}

// The keys by which a media part or a document is found and read, each with its slot: the
// camel-case and snake-case spellings of a key share one, as vendors read either as that key.
constexpr std::array<std::pair<std::string_view, unsigned char>, 13> kAttachmentKeys{{
    {"type", 0},
    {"source", 1},
    {"data", 2},
    {"media_type", 3},
    {"file", 4},
    {"file_data", 5},
    {"filename", 6},
    {"image_url", 7},
    {"url", 8},
    {"inlineData", 9},
    {"inline_data", 9},
    {"mimeType", 10},
    {"mime_type", 10},
}};
constexpr std::size_t kAttachmentKeySlots = 11;

// Whether `object` holds one of those keys more than once, in any of its spellings. The body
// is read with every copy of a repeated key kept, and a look-up here finds the first copy of
// one spelling: a reader elsewhere may take another copy, or the other spelling.
bool repeats_attachment_key(const Json& object) {
  if (!object.is_object()) return false;
  std::array<bool, kAttachmentKeySlots> seen{};
  for (const auto& [key, member] : object.items()) {
    for (const auto& [name, slot] : kAttachmentKeys) {
      if (key != name) continue;
      if (seen[slot]) return true;
      seen[slot] = true;
      break;
    }
  }
  return false;
}

bool is_attachment_type(const std::string& type) {
  return type == "document" || type == "file" || type == "input_file" || type == "image" ||
         type == "image_url" || type == "input_image";
}

// An object that carries a media part or a document whose keys, or those of its source,
// file, image URL or inline data, repeat in any spelling (a MIME type given as "mimeType" and
// as "mime_type", inline data under both names): what was read of it may not be what the vendor
// reads, so it counts as not read.
bool is_attachment_with_repeated_keys(const Json& object) {
  bool attachment = false;
  bool repeated = repeats_attachment_key(object);
  for (const auto& [key, member] : object.items()) {
    if (key == "type" && member.is_string()) {
      attachment = attachment || is_attachment_type(member.get_ref<const std::string&>());
    } else if (key == "inlineData" || key == "inline_data") {
      attachment = true;
      repeated = repeated || repeats_attachment_key(member);
    } else if (key == "source" || key == "file" || key == "image_url") {
      repeated = repeated || repeats_attachment_key(member);
    }
  }
  return attachment && repeated;
}

// Inline data that is neither an image nor audio (a CSV, a PDF, a video): it is not read.
bool is_unread_inline_data(const Json& object) {
  for (std::string_view key : {"inlineData", "inline_data"}) {
    const Json* inline_data = object_member(object, key);
    if (!inline_data) continue;
    const std::string* data = string_member(*inline_data, "data");
    if (!data || data->empty()) continue;
    const std::string* mime_type = string_member(*inline_data, "mimeType");
    if (!mime_type) mime_type = string_member(*inline_data, "mime_type");
    if (!(mime_type && is_media_mime(*mime_type))) return true;
  }
  return false;
}

void add_text(FilePartTexts& out, std::string_view name, std::string_view bytes) {
  filetext::FileText file = filetext::extract_file_text(name, bytes);
  if (!file.fully_read()) ++out.unreadable;
  if (!text::trim(file.text).empty()) out.texts.push_back(std::move(file.text));
}

}  // namespace

std::optional<guard::MediaPart> make_media_part(std::string_view mime_type, std::string_view data) {
  if (data.empty() || data.size() > kMaxAttachmentBase64) return std::nullopt;
  guard::MediaPart part;
  part.type = mime_type.starts_with("audio/") ? "audio" : "image";
  part.mime_type = std::string(mime_type);
  part.base64 = std::string(data);
  return part;
}

std::optional<std::pair<std::string, std::string>> parse_base64_data_url(std::string_view text) {
  if (text.rfind("data:", 0) != 0) return std::nullopt;
  std::size_t comma = text.find(',', 5);
  if (comma == std::string_view::npos || comma < 5 + 7) return std::nullopt;
  if (text.substr(comma - 7, 7) != ";base64") return std::nullopt;
  std::string mime(text.substr(5, comma - 7 - 5));
  if (mime.empty()) mime = "application/octet-stream";
  return std::make_pair(std::move(mime), std::string(text.substr(comma + 1)));
}

std::optional<std::string> decode_attachment_base64(std::string_view text) {
  if (text.empty() || text.size() > kMaxAttachmentBase64 || text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t body = text.size() - padding;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Canonical form: the bits left over in the last group must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string attachment_name_for_mime(std::string_view mime_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTable{{
      {"text/csv", "csv"},
      {"text/plain", "txt"},
      {"text/markdown", "txt"},
      {"application/pdf", "pdf"},
      {"application/json", "json"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
  }};
  for (const auto& [mime, ext] : kTable) {
    if (mime == mime_type) return "attachment." + std::string(ext);
  }
  return "attachment.bin";
}

std::string choose_attachment_name(const std::optional<std::string>& name, std::string_view bytes) {
  if (name && !text::trim(*name).empty()) return *name;
  return filetext::sniff_upload_name(bytes);
}

void extract_media_parts(const Json& value, std::vector<guard::MediaPart>& out) {
  if (value.is_array()) {
    for (const auto& element : value) extract_media_parts(element, out);
    return;
  }
  if (!value.is_object()) return;
  if (auto part = media_of_object(value)) out.push_back(std::move(*part));
  for (const auto& [key, member] : value.items()) extract_media_parts(member, out);
}

bool may_carry_document(std::string_view body) {
  // The two shapes extract_file_parts reads: {"type":"document",...} and {"file":
  // {"file_data":...}}. JSON spells a letter otherwise only through a \u escape.
  return body.find("\"document\"") != std::string_view::npos ||
         body.find("file_data") != std::string_view::npos ||
         body.find("\\u") != std::string_view::npos;
}

void extract_file_parts(const Json& value, FilePartTexts& out) {
  if (value.is_array()) {
    for (const auto& element : value) extract_file_parts(element, out);
    return;
  }
  if (!value.is_object()) return;
  const std::string* type = string_member(value, "type");
  if (type && *type == "document") {
    const Json* source = object_member(value, "source");
    const std::string* source_type = source ? string_member(*source, "type") : nullptr;
    const std::string* media_type = source ? string_member(*source, "media_type") : nullptr;
    const bool media = media_type && is_media_mime(*media_type);
    if (source_type && *source_type == "base64") {
      if (!media) {
        const std::string* data = string_member(*source, "data");
        if (data && !data->empty()) {
          if (auto bytes = decode_attachment_base64(*data)) {
            std::string name = choose_attachment_name(
                attachment_name_for_mime(media_type ? std::string_view(*media_type) : ""), *bytes);
            add_text(out, name, *bytes);
          } else {
            ++out.unreadable;  // not canonical base64, or past the cap
          }
        }
      }
    } else if (source && !media && !is_reference_source(source_type)) {
      ++out.unreadable;  // carried in a form that is not read (plain text, content blocks)
    }
  } else if (type && *type == "file") {
    const Json* file = object_member(value, "file");
    const std::string* file_data = file ? string_member(*file, "file_data") : nullptr;
    if (file_data) {
      std::optional<std::string> mime;
      std::string_view data = *file_data;
      auto url = parse_base64_data_url(*file_data);
      if (url) {
        mime = url->first;
        data = url->second;
      }
      if (auto bytes = decode_attachment_base64(data)) {
        std::optional<std::string> name;
        if (const std::string* filename = string_member(*file, "filename")) {
          name = *filename;
        } else if (mime) {
          name = attachment_name_for_mime(*mime);
        }
        add_text(out, choose_attachment_name(name, *bytes), *bytes);
      } else if (!data.empty()) {
        ++out.unreadable;  // not canonical base64, or past the cap
      }
    }
  } else if (type && *type == "input_file") {
    // A file carried in the body (a data URL) is not read; one given by id or address is not
    // in the body.
    const std::string* file_data = string_member(value, "file_data");
    if (file_data && !file_data->empty()) ++out.unreadable;
  }
  // Inline data counts once, whether it is not read for its type or for a repeated key.
  if (is_unread_inline_data(value) || is_attachment_with_repeated_keys(value)) ++out.unreadable;
  for (const auto& [key, member] : value.items()) extract_file_parts(member, out);
}

std::vector<std::string_view> non_blank_texts(const std::vector<detect::PromptItem>& items) {
  std::vector<std::string_view> texts;
  for (const auto& item : items) {
    if (!text::trim(item.text).empty()) texts.push_back(item.text);
  }
  return texts;
}

std::string join_texts(const std::vector<std::string_view>& texts) {
  std::size_t size = 0;
  for (std::string_view t : texts) size += t.size() + 2;
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += texts[i];
  }
  return joined;
}

std::string_view AssembledPrompt::item_text(std::size_t i) const {
  return found_texts[i] ? std::string_view(*found_texts[i])
                        : std::string_view(masked_items[i].text);
}

std::vector<std::string_view> AssembledPrompt::texts() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < masked_items.size(); ++i) {
    std::string_view t = item_text(i);
    if (!text::trim(t).empty()) out.push_back(t);
  }
  return out;
}

namespace {

// The items with their texts masked, each text scanned once for its masks, counts and leak
// categories. A text that masking leaves as it is moves on into its masked item.
void mask_items(std::vector<detect::PromptItem> items, AssembledPrompt& prompt) {
  detect::RedactionCounts counts;
  bool found[4] = {false, false, false, false};
  prompt.masked_items.reserve(items.size());
  prompt.found_texts.reserve(items.size());
  for (auto& item : items) {
    detect::TextScan scan = detect::scan_text(item.text);
    counts.secret_keys += scan.counts.secret_keys;
    counts.api_keys += scan.counts.api_keys;
    counts.pii += scan.counts.pii;
    for (auto category : scan.categories) found[static_cast<int>(category)] = true;
    prompt.findings.maskable = prompt.findings.maskable || scan.changed;
    std::optional<std::string> found_text;
    std::string masked;
    if (scan.changed) {
      found_text = std::move(item.text);
      masked = std::move(scan.masked);
    } else {
      masked = std::move(item.text);
    }
    if (item.kind == detect::PromptItem::Kind::message) {
      prompt.masked_items.push_back(
          detect::PromptItem::message(std::move(item.role), std::move(masked)));
    } else {
      prompt.masked_items.push_back(detect::PromptItem::tool_call(
          std::move(masked), detect::redact_tool_call_value(item.value)));
    }
    prompt.found_texts.push_back(std::move(found_text));
  }
  prompt.device_findings = detect::device_finding_counts(counts);
  for (int i = 0; i < 4; ++i) {
    if (found[i]) {
      prompt.findings.leak_categories.emplace_back(
          detect::leak_category_name(static_cast<detect::LeakCategory>(i)));
    }
  }
}

// The masked texts joined, cut to what an event keeps. A single text's masked form is its
// masked item; texts joined are masked together, as a mask may reach across the join.
std::string preview_of(const AssembledPrompt& prompt) {
  std::vector<std::size_t> non_blank;
  for (std::size_t i = 0; i < prompt.masked_items.size(); ++i) {
    if (!text::trim(prompt.item_text(i)).empty()) non_blank.push_back(i);
  }
  if (non_blank.size() == 1) {
    const std::string& masked = prompt.masked_items[non_blank.front()].text;
    return std::string(text::take_chars(masked, events::kPreviewChars));
  }
  return detect::redacted_prefix(join_texts(prompt.texts()), events::kPreviewChars);
}

// The characters of the joined texts once trimmed, counted as far as the gate needs: two
// texts or more, each with a character that is not white space, joined by "\n\n", always
// make more than three.
std::size_t gate_chars(const std::vector<detect::PromptItem>& items) {
  std::size_t non_blank = 0;
  std::string_view only;
  for (const auto& item : items) {
    std::string_view trimmed = text::trim(item.text);
    if (trimmed.empty()) continue;
    if (++non_blank > 1) return 4;
    only = trimmed;
  }
  return text::count_chars(only);
}

}  // namespace

std::optional<AssembledPrompt> assemble_prompt(std::string_view body) {
  AssembledPrompt prompt;
  std::vector<detect::PromptItem> items;
  FilePartTexts files;
  {
    auto parsed = read_json(body, detect::kBodyReading);
    if (!parsed) return std::nullopt;
    Json& value = parsed->value;
    // Media and documents first: taking the items moves the message texts out of the tree.
    extract_media_parts(value, prompt.media);
    extract_file_parts(value, files);
    items = detect::take_prompt_items(value);
    prompt.structured = !items.empty();
    if (!prompt.structured) {
      for (auto& s : detect::find_prompt_like_strings(value, detect::kPromptLikeMinChars)) {
        items.push_back(detect::PromptItem::message("user", std::move(s)));
      }
    }
  }  // the tree is not needed past here
  for (auto& t : files.texts) items.push_back(detect::PromptItem::message("user", std::move(t)));
  prompt.attachments = files.texts.size();
  prompt.unreadable_attachments = files.unreadable;

  // A document that was not read passes the gate on its own: its request is recorded as
  // not read whole even when nothing else of it is inspected.
  if (gate_chars(items) <= 3 && !prompt.has_media()) {
    if (prompt.unreadable_attachments == 0) return std::nullopt;
    prompt.only_unread = true;
  }

  prompt.rewritable = prompt.structured && prompt.media.empty() && prompt.attachments == 0;
  mask_items(std::move(items), prompt);
  for (std::string_view t : prompt.texts()) prompt.text_bytes += t.size();
  prompt.findings.preview = preview_of(prompt);
  return prompt;
}

}  // namespace qvn::pipeline
