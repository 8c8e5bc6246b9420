#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/detect/prompt_items.hpp"

namespace qvn::detect {
namespace {

bool looks_like_json(const std::string& s) {
  std::string_view t = text::trim_start(s);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

// Renames every copy of a repeated key after its first in one object. The first copy of each
// key keeps its name; a later copy takes the first of "key (2)", "key (3)" and so on that no
// member of the object has and no earlier rename took. The search for a key resumes where
// the last one for that key stopped, so many copies of one key cost linear time.
// Returns whether a key was renamed.
bool rename_repeated_keys(Json::object_t& object) {
  auto& entries = static_cast<Json::object_t::Container&>(object);
  std::unordered_set<std::string> taken;
  taken.reserve(entries.size());
  bool repeated = false;
  for (const auto& entry : entries) repeated = !taken.insert(entry.first).second || repeated;
  if (!repeated) return false;
  std::unordered_set<std::string_view> placed;
  std::unordered_map<std::string, unsigned> next_suffix;
  std::vector<std::string> renamed(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& key = entries[i].first;
    if (placed.insert(key).second) continue;
    unsigned& next = next_suffix.try_emplace(key, 2u).first->second;
    for (;; ++next) {
      std::string candidate = key + " (" + std::to_string(next) + ")";
      if (taken.insert(candidate).second) {
        ++next;
        renamed[i] = std::move(candidate);
        break;
      }
    }
  }
  // Keys are const inside the object: the members are moved into a rebuilt one.
  Json::object_t rebuilt;
  auto& slots = static_cast<Json::object_t::Container&>(rebuilt);
  slots.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    slots.emplace_back(renamed[i].empty() ? entries[i].first : std::move(renamed[i]),
                       std::move(entries[i].second));
  }
  entries.swap(slots);
  return true;
}

struct Frame {
  enum class Kind : unsigned char { visit, array_items, object_items, embedded_done };
  Frame(Kind k, Json* n) : kind(k), node(n) {}
  Kind kind;
  Json* node;
  std::size_t index = 0;
  std::size_t renames_before = 0;  // embedded_done: the renames counted when it began
  std::unique_ptr<Json> parsed;    // embedded_done: the parsed string
};

}  // namespace

Json with_distinct_keys(const Json& value) {
  Json copy = value;
  std::size_t renames = 0;
  // Iterative, as JSON text inside a string may hold JSON text in turn, each 127 deep.
  std::vector<Frame> stack;
  stack.emplace_back(Frame::Kind::visit, &copy);
  while (!stack.empty()) {
    Frame& top = stack.back();
    switch (top.kind) {
      case Frame::Kind::array_items: {
        if (top.index >= top.node->size()) {
          stack.pop_back();
          break;
        }
        Json* child = &(*top.node)[top.index++];
        stack.emplace_back(Frame::Kind::visit, child);
        break;
      }
      case Frame::Kind::object_items: {
        auto& object = top.node->get_ref<Json::object_t&>();
        if (top.index >= object.size()) {
          stack.pop_back();
          break;
        }
        Json* child = &(object.begin() + static_cast<std::ptrdiff_t>(top.index++))->second;
        stack.emplace_back(Frame::Kind::visit, child);
        break;
      }
      case Frame::Kind::embedded_done: {
        // Written back only when a key inside was renamed, over the text as it came.
        if (renames > top.renames_before) {
          const std::string& found = top.node->get_ref<const std::string&>();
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
          if (!looks_like_json(s)) break;
          auto parsed = read_json(s, kBodyReading);
          if (!parsed.ok() || !(parsed->value.is_array() || parsed->value.is_object())) break;
          Frame done{Frame::Kind::embedded_done, node};
          done.renames_before = renames;
          done.parsed = std::make_unique<Json>(std::move(parsed->value));
          Json* inner = done.parsed.get();
          stack.push_back(std::move(done));
          stack.emplace_back(Frame::Kind::visit, inner);
        } else if (node->is_array()) {
          stack.emplace_back(Frame::Kind::array_items, node);
        } else if (node->is_object()) {
          if (rename_repeated_keys(node->get_ref<Json::object_t&>())) ++renames;
          stack.emplace_back(Frame::Kind::object_items, node);
        }
        break;
      }
    }
  }
  return copy;
}

}  // namespace qvn::detect
