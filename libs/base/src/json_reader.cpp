// Strict JSON reader on nlohmann's SAX interface. Objects are built with a hash set of
// their keys so that a hostile object with many keys costs linear time.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvnimbrel/base/json.hpp"

namespace qvn {
namespace {

struct Frame {
  Json* value;
  std::unordered_map<std::string, std::size_t> keys;  // objects only: key -> position
  std::size_t next_index = 0;                         // arrays only
  std::string key;                                    // objects: the key whose value comes next
};

std::string escape_pointer_token(const std::string& token) {
  std::string out;
  for (char c : token) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return place(Json(v)); }
  bool string(string_t& v) { return place(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    Json* slot = place_container(Json::object());
    if (slot == nullptr) return false;
    stack_.push_back(Frame{slot, {}, 0, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& frame = stack_.back();
    frame.key = k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    Json* slot = place_container(Json::array());
    if (slot == nullptr) return false;
    stack_.push_back(Frame{slot, {}, 0, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    auto bracket = what.find("] ");
    if (what.rfind("[json.exception", 0) == 0 && bracket != std::string::npos) {
      what = what.substr(bracket + 2);
    }
    error_ = what;
    error_position_ = position;
    return false;
  }

  ParsedJson take() { return ParsedJson{std::move(root_), std::move(duplicates_)}; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) return fail("recursion limit exceeded");
    return true;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string pointer_to(const std::string& key) const {
    std::string pointer;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      const Frame& parent = stack_[i - 1];
      pointer += '/';
      if (parent.value->is_object())
        pointer += escape_pointer_token(parent.key);
      else
        pointer += std::to_string(parent.next_index - 1);
    }
    pointer += '/';
    pointer += escape_pointer_token(key);
    return pointer;
  }

  // Puts a value where the parser is; returns the stored value's address.
  Json* put(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_array()) {
      auto& array = frame.value->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      ++frame.next_index;
      return &array.back();
    }
    auto& object = frame.value->get_ref<Json::object_t&>();
    auto& items = static_cast<std::vector<std::pair<const std::string, Json>>&>(object);
    auto [it, inserted] = frame.keys.emplace(frame.key, items.size());
    if (inserted) {
      items.emplace_back(frame.key, std::move(value));
      return &items.back().second;
    }
    duplicates_.push_back(pointer_to(frame.key));
    Json& existing = items[it->second].second;
    existing = std::move(value);
    return &existing;
  }
  bool place(Json&& value) {
    put(std::move(value));
    return true;
  }
  Json* place_container(Json&& value) { return put(std::move(value)); }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  Json root_;
  std::vector<Frame> stack_;
  std::vector<std::string> duplicates_;
  std::string error_;
  std::size_t error_position_ = 0;
};

}  // namespace

bool ParsedJson::is_duplicate(std::string_view pointer) const {
  for (const auto& d : duplicate_keys) {
    if (d == pointer) return true;
  }
  return false;
}

Result<ParsedJson> read_json(std::string_view text, const JsonReadOptions& options) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Error("expected value at line 1 column 1 (byte-order mark)");
  }
  if (text.find('\0') != std::string_view::npos) {
    return Error("unexpected NUL byte in JSON text");
  }
  StrictBuilder builder(options.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return Error(std::string("invalid JSON: ") + ex.what());
  }
  if (!ok) {
    std::string message = builder.error().empty() ? "invalid JSON" : builder.error();
    return Error(std::move(message));
  }
  return builder.take();
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& entry : object.get_ref<const Json::object_t&>()) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace qvn
