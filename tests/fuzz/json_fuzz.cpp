// Fuzzes the strict JSON reader and the exact writers. Whatever the reader accepts must
// write without error, read back to the same tree without duplicate keys, and write again
// to the very same bytes (compact and pretty alike). Reading long strings apart from the
// parser must give the very same outcome as one parse: tree, duplicate keys or error. A tree
// written over the text it was read from keeps the text where the tree did not change. Read
// with every copy of a repeated key kept, the reader takes what it takes otherwise, with as
// many members as the text has; the tree written over its text gives the text back whole, and
// written anew reads back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "json_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void check_round_trip(const qvn::Json& value, bool pretty) {
  auto written = pretty ? qvn::write_json_pretty(value) : qvn::write_json(value);
  if (!written) fail("writer refused what the reader accepted", written.error().message);
  auto again = qvn::read_json(*written);
  if (!again) fail("reader refused the writer's output", again.error().message);
  if (!again->duplicate_keys.empty()) fail("writer produced a duplicate key", *written);
  if (again->value != value) fail("tree changed in a round trip", *written);
  auto rewritten = pretty ? qvn::write_json_pretty(again->value) : qvn::write_json(again->value);
  if (!rewritten || *rewritten != *written) fail("writer is not stable", *written);
}

void check_strings_apart(std::string_view text) {
  qvn::JsonReadOptions whole;
  whole.long_string_bytes = 0;
  qvn::JsonReadOptions apart;
  apart.long_string_bytes = 1;  // every value string is decoded apart
  auto one = qvn::read_json(text, whole);
  auto two = qvn::read_json(text, apart);
  if (one.ok() != two.ok()) fail("strings apart changed acceptance", text);
  if (!one.ok()) {
    if (one.error().message != two.error().message) fail("strings apart changed the error", text);
    return;
  }
  if (one->value != two->value) fail("strings apart changed the tree", text);
  if (one->duplicate_keys != two->duplicate_keys) fail("strings apart changed duplicates", text);
}

// Lenient reading takes whatever strict reading takes, to the same tree; whatever it takes,
// the tree written over its own text unchanged gives the text back byte for byte (without a
// duplicate key), and a change of every string reads back as the changed tree.
void check_lenient_and_over(std::string_view text) {
  qvn::JsonReadOptions lenient;
  lenient.lenient_text = true;
  auto strict = qvn::read_json(text);
  auto read = qvn::read_json(text, lenient);
  if (strict && !read) fail("lenient reading refused what strict reading took", text);
  if (strict && read->value != strict->value) fail("lenient reading changed the tree", text);
  qvn::JsonReadOptions lenient_apart = lenient;
  lenient_apart.long_string_bytes = 1;  // every value string is decoded apart
  auto apart = qvn::read_json(text, lenient_apart);
  if (apart.ok() != read.ok()) fail("strings apart changed lenient acceptance", text);
  if (read && apart->value != read->value) fail("strings apart changed the lenient tree", text);
  if (!read) return;
  // An object with a duplicate key holds it once, so it is written whole.
  auto over = qvn::write_json_over(text, read->value);
  if (!over) fail("an unchanged tree could not be written over its text", text);
  if (read->duplicate_keys.empty() && *over != text) {
    fail("an unchanged tree written over its text changed it", text);
  }
  qvn::Json changed = read->value;
  std::vector<qvn::Json*> stack{&changed};
  while (!stack.empty()) {
    qvn::Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      *v = v->get<std::string>() + "\"";
    } else if (v->is_array() || v->is_object()) {
      for (auto& child : *v) stack.push_back(&child);
    }
  }
  auto written = qvn::write_json_over(text, changed);
  if (!written) fail("a changed tree could not be written over its text", text);
  auto again = qvn::read_json(*written, lenient);
  if (!again || again->value != changed) fail("a changed tree did not read back", *written);
}

// The number of members of every object, in document order.
std::vector<std::size_t> member_counts(const qvn::Json& root) {
  std::vector<std::size_t> out;
  std::vector<const qvn::Json*> stack{&root};
  while (!stack.empty()) {
    const qvn::Json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) out.push_back(v->size());
    if (v->is_array() || v->is_object()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    }
  }
  return out;
}

void check_kept_copies(std::string_view text) {
  qvn::JsonReadOptions lenient;
  lenient.lenient_text = true;
  qvn::JsonReadOptions keep = lenient;
  keep.keep_repeated_keys = true;
  auto read = qvn::read_json(text, lenient);
  auto kept = qvn::read_json(text, keep);
  if (read.ok() != kept.ok()) fail("keeping repeated keys changed acceptance", text);
  if (!kept) return;
  if (!kept->duplicate_keys.empty()) fail("kept repeated keys were listed", text);
  if (read->duplicate_keys.empty() && kept->value != read->value) {
    fail("keeping repeated keys changed a tree without any", text);
  }
  qvn::JsonReadOptions keep_apart = keep;
  keep_apart.long_string_bytes = 1;
  auto apart = qvn::read_json(text, keep_apart);
  if (!apart || apart->value != kept->value) fail("strings apart changed the kept tree", text);
  auto over = qvn::write_json_over(text, kept->value);
  if (!over || *over != text) fail("a kept tree written over its text changed it", text);
  auto written = qvn::write_json(kept->value);
  if (!written) fail("a kept tree could not be written", text);
  auto again = qvn::read_json(*written, keep);
  if (!again || again->value != kept->value ||
      member_counts(again->value) != member_counts(kept->value)) {
    fail("a kept tree did not read back", *written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_strings_apart(text);
  check_lenient_and_over(text);
  check_kept_copies(text);
  auto parsed = qvn::read_json(text);
  if (!parsed) return 0;
  check_round_trip(parsed->value, false);
  check_round_trip(parsed->value, true);
  // A shallower limit must refuse or accept, never misbehave.
  qvn::JsonReadOptions shallow;
  shallow.max_depth = 3;
  (void)qvn::read_json(text, shallow);
  return 0;
}
