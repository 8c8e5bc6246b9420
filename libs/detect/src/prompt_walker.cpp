/*
 * Walks AI request bodies of several shapes and either collects their texts as PromptItems or,
 * when fn_ is set, rewrites each text in place. walk_body dispatches on known top-level keys, and
 * walk_part and walk_content handle message parts. walk_tool_call runs the iterative walk_value
 * with in_tool_call_ set, gathering leaves into a local vector that it joins into one tool-call
 * item. The current role lives in role_, set by RoleScope for each element and restored
 * afterwards. Inside tool calls, strings that parse as JSON arrays or objects are walked too, and
 * keys and numbers that would be redacted are collected or replaced.
 */
#include "prompt_walker.hpp"

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json_access.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/detect/redaction.hpp"

namespace qvn::detect {

// Puts a new role in place on construction and restores the previous one on destruction, so a
// nested scope (a tool result inside a message) gives the outer role back, even on an early return
// from a lambda. It is non-copyable so the saved role is restored exactly once.
class PromptWalker::RoleScope {
 public:
  RoleScope(PromptWalker& w, std::string role)
      : w_(w), saved_(std::exchange(w.role_, std::move(role))) {}
  ~RoleScope() { w_.role_ = std::move(saved_); }
  RoleScope(const RoleScope&) = delete;
  RoleScope& operator=(const RoleScope&) = delete;

 private:
  PromptWalker& w_;
  std::string saved_;
};

namespace {

// Takes the role from the last "role" copy. If that copy is missing or is not a string,
// normalize_role gives "user", even when an earlier copy holds a string.
std::string role_of(Json& element) {
  return normalize_role(last_string_member(element, "role"));
}

// Matches "tool_use" and any type ending in "_tool_use". is_input_tool_call accepts two more names
// found in "input" arrays.
bool is_tool_use(const std::string& type) {
  return type == "tool_use" || type.ends_with("_tool_use");
}

bool is_input_tool_call(const std::string& type) {
  return is_tool_use(type) || type == "function_call" || type == "custom_tool_call";
}

bool is_tool_result(const std::string& type) {
  return type == "tool_result" || type.ends_with("_tool_result");
}

// Only the first non-space character is checked. The caller still parses the string, and a failed
// parse leaves it as plain text.
bool looks_like_json(const std::string& s) {
  std::string_view t = text::trim_start(s);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

// Gives empty text when writing fails, and would_redact is then asked about an empty string.
std::string number_text(const Json& number) {
  auto written = write_json(number);
  return written.ok() ? std::move(written).value() : std::string();
}

// Gives every key of a rebuilt object a unique name: a key already placed gets the first
// of " (2)", " (3)" and so on that is free, each candidate built from the new text.
// Candidates below a key's next counter are all taken (placed names stay placed), so the
// search starts there: many keys masked to one text cost linear time, not quadratic. A key
// that the body itself repeats, unchanged, keeps its name in every copy.
class KeyPlacer {
 public:
  // Example: keys "a" and "b" both masked to "X". The first places "X". The second finds "X"
  // taken, starts next_suffix_["X"] at 2, places "X (2)" and leaves the counter at 3. An unchanged
  // key already in kept_ returns its own name, so the body's repeats survive. A changed key equal
  // to a kept one still gets a suffix.
  std::string place(const std::string& key, bool changed) {
    if (placed_.insert(key).second) {
      if (!changed) kept_.insert(key);
      return key;
    }
    if (!changed && kept_.contains(key)) return key;
    unsigned& next = next_suffix_.try_emplace(key, 2u).first->second;
    for (;; ++next) {
      std::string candidate = key + " (" + std::to_string(next) + ")";
      if (placed_.insert(candidate).second) {
        ++next;
        return candidate;
      }
    }
  }

 private:
  std::unordered_set<std::string> placed_;
  std::unordered_set<std::string> kept_;  // placed as the body has them
  std::unordered_map<std::string, unsigned> next_suffix_;
};

// One entry of walk_value's explicit stack. visit handles a single node. array_items and
// object_items step through children with `index`. embedded_done holds a parsed JSON string until
// everything inside it has been walked.
struct Frame {
  enum class Kind : unsigned char { visit, array_items, object_items, embedded_done };
  Frame(Kind k, Json* n) : kind(k), node(n) {}
  Kind kind;
  Json* node;
  std::size_t index = 0;
  std::unique_ptr<Json> parsed;  // embedded_done: the parsed string
  std::unique_ptr<Json> before;  // embedded_done, rewrite mode: its copy before the walk
};

}  // namespace

// Absent or blank roles become "user", "model" becomes "assistant", and any other role is kept
// trimmed.
std::string normalize_role(const std::string* role) {
  if (role == nullptr) return "user";
  std::string_view t = text::trim(*role);
  if (t.empty()) return "user";
  if (t == "model") return "assistant";
  return std::string(t);
}

// Rewrite mode replaces the string with fn_'s result. Collect mode adds the string to the current
// tool call's leaves, or else makes a message item with the current role. In take mode it moves
// the string out of the body, leaving the body's string moved-from. Non-strings are ignored.
void PromptWalker::take_text(Json& value) {
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  if (rewrite()) {
    std::string replaced = (*fn_)(text);
    value = std::move(replaced);
    return;
  }
  if (in_tool_call_) {
    leaves_->push_back(text);
  } else if (texts_ == Texts::take) {
    items_.push_back(PromptItem::message(role_, std::move(value.get_ref<std::string&>())));
  } else {
    items_.push_back(PromptItem::message(role_, text));
  }
}

// Every copy of a key the walk reads is walked, in the body's order, and each spelling of a
// key (the camel-case and the snake-case instruction) is a copy of it. A key that picks how an
// element is walked ("type") makes it a tool call when any copy says so, as the tool-call
// walk takes every text of the element; a role comes from the last copy.
void PromptWalker::walk_body(Json& body) {
  if (!body.is_object()) return;
  for_each_member(body, "system", [&](Json& system) {
    if (!system.is_string()) return;
    RoleScope scope(*this, "system");
    take_text(system);
  });
  for_each_member(body, "messages", [&](Json& messages) {
    if (!messages.is_array()) return;
    for (Json& element : messages) {
      if (!element.is_object()) continue;
      // An object "author" holding a "role" key overrides the element's own role. A non-string
      // role from either source yields "user".
      Json* source = last_member(element, "role");
      if (Json* author = last_member(element, "author");
          author != nullptr && author->is_object() && last_member(*author, "role") != nullptr) {
        source = last_member(*author, "role");
      }
      RoleScope scope(*this, normalize_role(source != nullptr && source->is_string()
                                                ? &source->get_ref<const std::string&>()
                                                : nullptr));
      for_each_member(element, "content", [&](Json& content) { walk_content(content); });
      for_each_member(element, "tool_calls", [&](Json& calls) {
        if (!calls.is_array()) return;
        for (Json& call : calls) walk_tool_call(call);
      });
    }
  });
  for_each_member(body, "tools", [&](Json& tools) {
    if (!tools.is_array()) return;
    RoleScope scope(*this, "system");
    // Only these keys of each tool are walked, with the system role. walk_value reaches nested
    // strings such as schema descriptions, while numbers are skipped because this walk is outside
    // a tool call.
    static constexpr std::string_view kToolKeys[] = {"function",   "name",         "description",
                                                     "parameters", "input_schema", "inputSchema"};
    for (Json& tool : tools) {
      if (!tool.is_object()) continue;
      for (std::string_view key : kToolKeys) {
        for_each_member(tool, key, [&](Json& v) { walk_value(v); });
      }
    }
  });
  for_each_member(body, "input", [&](Json& input) {
    if (input.is_string()) {
      take_text(input);
      return;
    }
    if (!input.is_array()) return;
    for (Json& element : input) {
      if (element.is_string()) {
        take_text(element);
        continue;
      }
      if (!element.is_object()) continue;
      // Any copy of "type" naming a tool call sends the whole element to walk_tool_call. The
      // element then skips the role and content handling below.
      if (any_string_member(element, "type", is_input_tool_call)) {
        walk_tool_call(element);
        continue;
      }
      // A type ending in "_output" reads the element with the role "tool" instead of its own role.
      const bool output = any_string_member(
          element, "type", [](const std::string& type) { return type.ends_with("_output"); });
      RoleScope scope(*this, output ? "tool" : role_of(element));
      for_each_member(element, "content", [&](Json& content) { walk_content(content); });
      for (std::string_view key : {"text", "arguments", "output"}) {
        for_each_member(element, key, [&](Json& v) { walk_value(v); });
      }
    }
  });
  for_each_member(body, "prompt", [&](Json& prompt) {
    if (prompt.is_string()) take_text(prompt);
  });
  for_each_member(body, "contents", [&](Json& contents) {
    if (!contents.is_array()) return;
    for (Json& element : contents) {
      if (!element.is_object()) continue;
      RoleScope scope(*this, role_of(element));
      for_each_member(element, "parts", [&](Json& parts) {
        if (!parts.is_array()) return;
        for (Json& part : parts) walk_part(part);
      });
    }
  });
  for_each_spelling(body, {"systemInstruction", "system_instruction"}, [&](Json& instruction) {
    if (!instruction.is_object()) return;
    RoleScope scope(*this, "system");
    for_each_member(instruction, "parts", [&](Json& parts) {
      if (!parts.is_array()) return;
      for (Json& part : parts) walk_part(part);
    });
  });
  for_each_member(body, "message", [&](Json& message) {
    if (message.is_string()) take_text(message);
  });
}

// A tool_use part is walked whole as a tool call. Otherwise its text, name, input and content are
// taken, and content of a tool_result part is read with the role "tool". functionCall goes to the
// tool-call walk and functionResponse is walked with the role "tool"; each is matched under either
// spelling.
void PromptWalker::walk_part(Json& part) {
  if (!part.is_object()) return;
  if (any_string_member(part, "type", is_tool_use)) {
    walk_tool_call(part);
    return;
  }
  const bool tool_result = any_string_member(part, "type", is_tool_result);
  for_each_member(part, "text", [&](Json& text) { take_text(text); });
  for_each_member(part, "name", [&](Json& name) { take_text(name); });
  for_each_member(part, "input", [&](Json& input) { walk_value(input); });
  for_each_member(part, "content", [&](Json& content) {
    if (tool_result) {
      RoleScope scope(*this, "tool");
      walk_content(content);
    } else {
      walk_content(content);
    }
  });
  for_each_spelling(part, {"functionCall", "function_call"},
                    [&](Json& call) { walk_tool_call(call); });
  for_each_spelling(part, {"functionResponse", "function_response"}, [&](Json& response) {
    RoleScope scope(*this, "tool");
    walk_value(response);
  });
}

// String or array content is taken, and a non-string array element goes to walk_part, which
// ignores non-objects. Object content yields only the string elements of its "parts".
void PromptWalker::walk_content(Json& value) {
  if (value.is_string()) {
    take_text(value);
  } else if (value.is_array()) {
    for (Json& element : value) {
      if (element.is_string()) {
        take_text(element);
      } else {
        walk_part(element);
      }
    }
  } else if (value.is_object()) {
    for_each_member(value, "parts", [&](Json& parts) {
      if (!parts.is_array()) return;
      for (Json& element : parts) {
        if (element.is_string()) take_text(element);
      }
    });
  }
}

// Collect mode copies the value before the walk so the item keeps the call as the body has it. The
// leaves pointer and in_tool_call_ are swapped in and restored, so the walker's state after the
// call matches its state before.
void PromptWalker::walk_tool_call(Json& value) {
  Json copy;
  if (!rewrite()) copy = value;
  std::vector<std::string> leaves;
  std::vector<std::string>* saved_leaves = std::exchange(leaves_, &leaves);
  bool saved_in_tool_call = std::exchange(in_tool_call_, true);
  walk_value(value);
  leaves_ = saved_leaves;
  in_tool_call_ = saved_in_tool_call;
  if (rewrite()) return;
  std::string joined;
  // Leaves are joined with newlines, so "a" and "b" give "a\nb". A call whose joined text is blank
  // makes no item.
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += leaves[i];
  }
  if (!text::trim(joined).empty()) {
    items_.push_back(PromptItem::tool_call(std::move(joined), std::move(copy)));
  }
}

void PromptWalker::walk_value(Json& root) {
  std::vector<Frame> stack;
  stack.push_back(Frame{Frame::Kind::visit, &root});
  while (!stack.empty()) {
    // `top` refers into the vector, so each case finishes using it before push_back or pop_back,
    // which may reallocate or remove it.
    Frame& top = stack.back();
    switch (top.kind) {
      case Frame::Kind::array_items: {
        if (top.index >= top.node->size()) {
          stack.pop_back();
          break;
        }
        // The child index is stored in the parent's frame, so the parent stays below its child on
        // the stack and resumes with the next child.
        Json* child = &(*top.node)[top.index++];
        stack.push_back(Frame{Frame::Kind::visit, child});
        break;
      }
      case Frame::Kind::object_items: {
        auto& object = top.node->get_ref<Json::object_t&>();
        if (top.index >= object.size()) {
          stack.pop_back();
          break;
        }
        Json* child = &(object.begin() + static_cast<std::ptrdiff_t>(top.index++))->second;
        stack.push_back(Frame{Frame::Kind::visit, child});
        break;
      }
      case Frame::Kind::embedded_done: {
        // Rewrite mode: the string is replaced only when its content changed, so untouched
        // arguments keep their exact bytes.
        if (rewrite() && *top.parsed != *top.before) {
          const std::string& found = top.node->get_ref<const std::string&>();
          // Writing over `found` keeps the bytes of unchanged parts. If writing fails, the string
          // stays as it was.
          if (auto written = write_json_over(found, *top.parsed); written.ok()) {
            *top.node = std::move(written).value();
          }
        }
        stack.pop_back();
        break;
      }
      case Frame::Kind::visit: {
        Json* node = top.node;
        stack.pop_back();
        if (node->is_string()) {
          const std::string& s = node->get_ref<const std::string&>();
          // Inside a tool call, a string starting with { or [ that parses to an array or object is
          // walked as JSON. Its embedded_done frame sits below the parsed tree's visit frame, so
          // it runs only after every node inside has been walked. Example: arguments {"q":"hi"}
          // yield the leaf "hi", not the whole string. A failed parse or a scalar result is taken
          // as text.
          if (in_tool_call_ && looks_like_json(s)) {
            auto parsed = read_json(s, kBodyReading);
            if (parsed.ok() && (parsed->value.is_array() || parsed->value.is_object())) {
              Frame done{Frame::Kind::embedded_done, node};
              done.parsed = std::make_unique<Json>(std::move(parsed->value));
              // The copy lets embedded_done tell whether anything inside changed.
              if (rewrite()) done.before = std::make_unique<Json>(*done.parsed);
              Json* inner = done.parsed.get();
              stack.push_back(std::move(done));
              stack.push_back(Frame{Frame::Kind::visit, inner});
              break;
            }
          }
          take_text(*node);
        } else if (node->is_number()) {
          if (!in_tool_call_) break;
          std::string text = number_text(*node);
          if (!would_redact(text)) break;
          if (rewrite()) {
            *node = (*fn_)(text);
          } else {
            leaves_->push_back(std::move(text));
          }
        } else if (node->is_array()) {
          stack.push_back(Frame{Frame::Kind::array_items, node});
        } else if (node->is_object()) {
          // Keys that would be redacted are marked. Collect mode adds them as leaves. Rewrite mode
          // rebuilds the object with fn_ applied to the marked keys, KeyPlacer keeping names
          // unique and each value moved across in order. The values are walked afterwards through
          // the object_items frame.
          if (in_tool_call_) {
            auto& object = node->get_ref<Json::object_t&>();
            auto& entries = static_cast<Json::object_t::Container&>(object);
            std::vector<char> sensitive(entries.size(), 0);
            bool any = false;
            for (std::size_t i = 0; i < entries.size(); ++i) {
              const std::string& key = entries[i].first;
              if (!would_redact(key)) continue;
              sensitive[i] = 1;
              any = true;
              if (!rewrite()) leaves_->push_back(key);
            }
            // Only replaced keys can collide: a key the body repeats stays as it is.
            if (rewrite() && any) {
              Json::object_t rebuilt;
              auto& slots = static_cast<Json::object_t::Container&>(rebuilt);
              slots.reserve(entries.size());
              KeyPlacer placer;
              for (std::size_t i = 0; i < entries.size(); ++i) {
                std::string key = sensitive[i] ? (*fn_)(entries[i].first) : entries[i].first;
                slots.emplace_back(placer.place(key, sensitive[i] != 0),
                                   std::move(entries[i].second));
              }
              entries.swap(slots);
            }
          }
          stack.push_back(Frame{Frame::Kind::object_items, node});
        }
        break;
      }
    }
  }
}

}  // namespace qvn::detect
