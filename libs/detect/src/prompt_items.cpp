#include "qvnimbrel/detect/prompt_items.hpp"

#include "prompt_walker.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::detect {

PromptItem PromptItem::message(std::string role, std::string text) {
  PromptItem item;
  item.kind = Kind::message;
  item.role = std::move(role);
  item.text = std::move(text);
  return item;
}

PromptItem PromptItem::tool_call(std::string text, Json value) {
  PromptItem item;
  item.kind = Kind::tool_call;
  item.text = std::move(text);
  item.value = std::move(value);
  return item;
}

namespace {

std::vector<PromptItem> non_blank_items(PromptWalker& walker) {
  std::vector<PromptItem> out;
  for (PromptItem& item : walker.items()) {
    if (!text::trim(item.text).empty()) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::vector<PromptItem> extract_prompt_items(const Json& body) {
  // Collect mode never writes to the body.
  PromptWalker walker(nullptr);
  walker.walk_body(const_cast<Json&>(body));
  return non_blank_items(walker);
}

std::vector<PromptItem> take_prompt_items(Json& body) {
  PromptWalker walker(nullptr, PromptWalker::Texts::take);
  walker.walk_body(body);
  return non_blank_items(walker);
}

std::string redact_request_body(std::string_view body, const TextFunction& fn) {
  auto parsed = read_json(body, kBodyReading);
  if (!parsed.ok()) return std::string(body);
  PromptWalker walker(&fn);
  walker.walk_body(parsed->value);
  // Written over the body, so that what the masks left keeps its bytes: an escape the body
  // carries (a lone surrogate escape among them) stays as it was.
  auto written = write_json_over(body, parsed->value);
  if (!written.ok()) return std::string(body);
  return std::move(written).value();
}

void rewrite_tool_call(Json& value, const TextFunction& fn) {
  PromptWalker walker(&fn);
  walker.walk_tool_call(value);
}

}  // namespace qvn::detect
