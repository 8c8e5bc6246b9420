#include "pdf_content.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

namespace qvn::filetext {
namespace {

// Bounds on the estimate's own work and memory: object streams decoded in all, and
// references kept from /Contents values and reference arrays. Past them the estimate is
// incomplete and every further page counts as a full budget.
constexpr std::uint64_t kObjectStreamBytes = 64 << 20;
constexpr std::size_t kMaxReferences = 16 << 20;
constexpr std::size_t kMaxFlateStages = 4;
constexpr int kMaxNesting = 64;
// What a stream under a filter that is not inflated here counts, per raw byte.
constexpr std::uint64_t kOtherFilterFactor = 4;

bool is_space(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_regular(char c) {
  return !is_space(c) && std::strchr("()<>[]{}/%", c) == nullptr;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  return a >= limit || b >= limit - a ? limit : a + b;
}

// A position in one buffer of PDF syntax (the file or a decoded object stream).
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return pos < text.size() ? text[pos] : '\0'; }
  bool looking_at(std::string_view s) const { return text.substr(pos).starts_with(s); }

  void skip_space() {
    while (pos < text.size()) {
      if (is_space(text[pos])) {
        ++pos;
      } else if (text[pos] == '%') {
        while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') ++pos;
      } else {
        return;
      }
    }
  }

  std::string_view token() {
    const std::size_t start = pos;
    while (pos < text.size() && is_regular(text[pos])) ++pos;
    return text.substr(start, pos - start);
  }

  // A name after its '/', with "#xx" escapes decoded.
  std::string name() {
    ++pos;
    std::string out;
    while (pos < text.size() && is_regular(text[pos])) {
      const char c = text[pos];
      unsigned value = 0;
      if (c == '#' && pos + 2 < text.size() &&
          std::from_chars(text.data() + pos + 1, text.data() + pos + 3, value, 16).ptr ==
              text.data() + pos + 3) {
        out.push_back(static_cast<char>(value));
        pos += 3;
      } else {
        out.push_back(c);
        ++pos;
      }
    }
    return out;
  }

  bool skip_literal_string() {
    int depth = 0;
    while (pos < text.size()) {
      const char c = text[pos++];
      if (c == '\\') {
        ++pos;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  // One object; "N G R" counts as one. False at a syntax error or the end of the text.
  bool skip_value(int depth = 0) {
    if (depth > kMaxNesting) return false;
    skip_space();
    if (at_end()) return false;
    const char c = peek();
    if (c == '(') return skip_literal_string();
    if (looking_at("<<")) {
      pos += 2;
      for (;;) {
        skip_space();
        if (looking_at(">>")) {
          pos += 2;
          return true;
        }
        if (peek() != '/') return false;
        name();
        if (!skip_value(depth + 1)) return false;
      }
    }
    if (c == '<') {
      const std::size_t end = text.find('>', pos);
      if (end == std::string_view::npos) return false;
      pos = end + 1;
      return true;
    }
    if (c == '[') {
      ++pos;
      for (;;) {
        skip_space();
        if (peek() == ']') {
          ++pos;
          return true;
        }
        if (!skip_value(depth + 1)) return false;
      }
    }
    if (c == '/') {
      name();
      return true;
    }
    if (!is_regular(c)) return false;
    std::uint32_t ignored = 0;
    if (reference(ignored)) return true;
    // Numbers, booleans and null; a keyword such as "obj" or "endobj" ends a broken value
    // here rather than at the end of the file.
    const std::string_view t = token();
    return t.find_first_not_of("0123456789+-.") == std::string_view::npos || t == "true" ||
           t == "false" || t == "null";
  }

  // "N G R" at the cursor: moves past it. Otherwise the cursor stays.
  bool reference(std::uint32_t& number) {
    Cursor probe = *this;
    probe.skip_space();
    const std::string_view n = probe.token();
    probe.skip_space();
    const std::string_view g = probe.token();
    probe.skip_space();
    if (probe.token() != "R" || !integer(n, number) || g.empty()) return false;
    std::uint32_t generation = 0;
    if (!integer(g, generation)) return false;
    *this = probe;
    return true;
  }

  static bool integer(std::string_view s, std::uint32_t& value) {
    return !s.empty() &&
           std::from_chars(s.data(), s.data() + s.size(), value).ptr == s.data() + s.size();
  }
};

// The value of `key` in the dictionary at `dict` (cursor on "<<"): a cursor on it.
bool find_key(Cursor dict, std::string_view key, Cursor& value) {
  dict.skip_space();
  if (!dict.looking_at("<<")) return false;
  dict.pos += 2;
  for (;;) {
    dict.skip_space();
    if (dict.peek() != '/') return false;
    const std::string name = dict.name();
    dict.skip_space();
    if (name == key) {
      value = dict;
      return true;
    }
    if (!dict.skip_value()) return false;
  }
}

bool name_value(Cursor value, std::string& name) {
  value.skip_space();
  if (value.peek() != '/') return false;
  name = value.name();
  return true;
}

bool integer_value(Cursor value, std::uint64_t& out) {
  value.skip_space();
  const std::string_view t = value.token();
  return !t.empty() &&
         std::from_chars(t.data(), t.data() + t.size(), out).ptr == t.data() + t.size();
}

// Counts what a chain of zlib streams inflates to, feeding each stage's output to the
// next without keeping it.
class FlateChain {
 public:
  FlateChain(std::size_t stages, std::uint64_t limit) : limit_(limit) {
    for (std::size_t i = 0; i < stages; ++i) {
      auto stage = std::make_unique<Stage>();
      if (inflateInit(&stage->z) != Z_OK) {
        broken_ = true;
        return;
      }
      stage->ready = true;
      stages_.push_back(std::move(stage));
    }
  }
  ~FlateChain() {
    for (auto& stage : stages_) {
      if (stage->ready) inflateEnd(&stage->z);
    }
  }
  FlateChain(const FlateChain&) = delete;
  FlateChain& operator=(const FlateChain&) = delete;

  // The bytes the last stage gives, at most the limit; `inflated` adds every stage's output.
  std::uint64_t run(std::string_view data, std::uint64_t& inflated) {
    if (!broken_) push(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    inflated += work_;
    return std::min(out_, limit_);
  }
  bool produced_nothing() const { return work_ == 0; }

 private:
  struct Stage {
    z_stream z{};
    bool ready = false;
    bool ended = false;
    unsigned char buffer[16384];
  };

  bool push(std::size_t i, const unsigned char* in, std::size_t n) {
    if (i == stages_.size()) {
      out_ += n;
      return out_ <= limit_;
    }
    Stage& s = *stages_[i];
    if (s.ended) return true;
    s.z.next_in = const_cast<unsigned char*>(in);
    s.z.avail_in = static_cast<uInt>(n);
    for (;;) {
      s.z.next_out = s.buffer;
      s.z.avail_out = sizeof s.buffer;
      const int r = inflate(&s.z, Z_NO_FLUSH);
      const std::size_t got = sizeof s.buffer - s.z.avail_out;
      work_ += got;
      if (got > 0 && !push(i + 1, s.buffer, got)) return false;
      // The work stays bounded even when an early stage gives much that a later one drops.
      if (work_ > limit_ * (stages_.size() + 1)) return false;
      if (r == Z_STREAM_END) {
        s.ended = true;
        return true;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
      if (s.z.avail_out != 0) return true;  // all of this input is taken
    }
  }

  std::vector<std::unique_ptr<Stage>> stages_;
  std::uint64_t limit_;
  std::uint64_t out_ = 0;
  std::uint64_t work_ = 0;
  bool broken_ = false;
};

// The filters of a stream dictionary, by name ("Fl" is the short form of "FlateDecode").
std::vector<std::string> filters_of(Cursor dict) {
  std::vector<std::string> out;
  Cursor value;
  if (!find_key(dict, "Filter", value)) return out;
  value.skip_space();
  std::string name;
  if (name_value(value, name)) {
    out.push_back(name);
  } else if (value.peek() == '[') {
    ++value.pos;
    for (value.skip_space(); value.peek() == '/'; value.skip_space()) {
      out.push_back(value.name());
    }
    if (value.peek() != ']') out.push_back("?");  // not a plain list of names
  } else {
    out.push_back("?");
  }
  return out;
}

bool all_flate(const std::vector<std::string>& filters) {
  return std::all_of(filters.begin(), filters.end(),
                     [](const std::string& f) { return f == "FlateDecode" || f == "Fl"; });
}

// The raw data of the stream whose dictionary starts at `dict`: /Length when it is a
// number that ends at "endstream", else up to the next "endstream".
bool stream_data(Cursor dict, std::string_view& data, std::size_t& end) {
  Cursor c = dict;
  if (!c.skip_value()) return false;
  c.skip_space();
  if (!c.looking_at("stream")) return false;
  std::size_t begin = c.pos + 6;
  if (begin < c.text.size() && c.text[begin] == '\r') ++begin;
  if (begin < c.text.size() && c.text[begin] == '\n') ++begin;
  Cursor length_value;
  std::uint64_t length = 0;
  if (find_key(dict, "Length", length_value) && integer_value(length_value, length) &&
      length <= c.text.size() - begin) {
    Cursor after{c.text, begin + static_cast<std::size_t>(length)};
    after.skip_space();
    if (after.looking_at("endstream")) {
      data = c.text.substr(begin, static_cast<std::size_t>(length));
      end = after.pos + 9;
      return true;
    }
  }
  const std::size_t at = c.text.find("endstream", begin);
  const std::size_t stop = at == std::string_view::npos ? c.text.size() : at;
  data = c.text.substr(begin, stop - begin);
  end = at == std::string_view::npos ? c.text.size() : at + 9;
  return true;
}

class Estimate {
 public:
  Estimate(std::string_view pdf, std::uint64_t limit) : pdf_(pdf), limit_(limit) {}

  std::vector<std::uint64_t> run() {
    scan(pdf_, true);
    // Which of several definitions of one number the reader uses is not known here
    // either, so a number counts as the largest of them; every page object counts.
    std::stable_sort(objects_.begin(), objects_.end(),
                     [](const Object& a, const Object& b) { return a.number < b.number; });
    std::vector<std::uint64_t> sizes;
    sizes.reserve(pages_.size());
    for (const Page& page : pages_) {
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < page.count && total < limit_; ++i) {
        total = saturating_add(total, target_size(references_[page.first + i]), limit_);
      }
      sizes.push_back(total);
    }
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    if (incomplete_) sizes.push_back(limit_);
    return sizes;
  }

 private:
  struct Object {
    std::uint32_t number;
    bool is_stream;           // else an array of references
    std::uint64_t where;      // the stream's dictionary in the file, or the first reference
    std::uint32_t count = 0;  // references in the array
    std::uint64_t size = 0;   // the stream's decoded size, once known
    bool sized = false;
    // On the first definition of a number: the largest size of those that are streams,
    // and the largest of all as a /Contents target.
    std::uint64_t largest = 0;
    bool largest_known = false;
    std::uint64_t target = 0;
    bool target_known = false;
  };
  struct Page {
    std::size_t first;
    std::uint32_t count;
  };

  // Every "N G obj" in `text`; object streams are looked into once (they hold no streams).
  void scan(std::string_view text, bool in_file) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = text.find("obj", from);
      if (at == std::string_view::npos) return;
      from = at + 3;
      if (at + 3 < text.size() && is_regular(text[at + 3])) continue;
      std::uint32_t number = 0;
      if (!object_number_before(text, at, number)) continue;
      from = object(Cursor{text, at + 3}, number, in_file);
    }
  }

  // Reads "N G" just before position `at`.
  static bool object_number_before(std::string_view text, std::size_t at, std::uint32_t& number) {
    std::size_t i = at;
    const auto digits_back = [&](std::size_t& start) {
      std::size_t end = i;
      while (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') --i;
      start = i;
      return i < end;
    };
    const auto spaces_back = [&] {
      const std::size_t end = i;
      while (i > 0 && is_space(text[i - 1])) --i;
      return i < end;
    };
    std::size_t generation = 0, start = 0;
    if (!spaces_back() || !digits_back(generation) || !spaces_back() || !digits_back(start)) {
      return false;
    }
    if (i > 0 && is_regular(text[i - 1])) return false;
    const std::size_t end = text.find_first_not_of("0123456789", start);
    return std::from_chars(text.data() + start, text.data() + end, number).ptr == text.data() + end;
  }

  // A value that does not parse is read again from the next "obj" inside it, so the bytes
  // read in vain are counted: past a few times the text, the scan stops incomplete.
  std::size_t broken(const Cursor& value, const Cursor& failed) {
    broken_bytes_ += failed.pos - value.pos;
    if (broken_bytes_ > 4 * (pdf_.size() + kObjectStreamBytes)) {
      incomplete_ = true;
      return failed.text.size();
    }
    return value.pos;
  }

  // The object after "obj" at `c`; returns where the scan goes on.
  std::size_t object(Cursor c, std::uint32_t number, bool in_file) {
    c.skip_space();
    const Cursor value = c;
    if (c.peek() == '[') {
      Object array{number, false, references_.size()};
      if (!collect_references(c, array.count)) return broken(value, c);
      objects_.push_back(array);
      return c.pos;
    }
    if (!c.looking_at("<<")) return value.pos;
    Cursor contents;
    if (find_key(value, "Contents", contents)) {
      Page page{references_.size(), 0};
      std::uint32_t target = 0;
      contents.skip_space();
      if (contents.peek() == '[') {
        std::uint32_t count = 0;
        if (collect_references(contents, count)) page.count = count;
      } else if (contents.reference(target)) {
        add_reference(target, page.count);
      }
      if (page.count > 0) pages_.push_back(page);
    }
    if (!c.skip_value()) return broken(value, c);
    std::string_view data;
    std::size_t end = 0;
    if (!in_file || !stream_data(value, data, end)) return c.pos;
    objects_.push_back(Object{number, true, value.pos});
    Cursor type;
    std::string type_name;
    if (find_key(value, "Type", type) && name_value(type, type_name) && type_name == "ObjStm") {
      object_stream(value, data);
    }
    return end;
  }

  void add_reference(std::uint32_t target, std::uint32_t& count) {
    if (references_.size() >= kMaxReferences) {
      incomplete_ = true;
      return;
    }
    references_.push_back(target);
    ++count;
  }

  // The references of the array at `c` (others are skipped); the cursor goes past it.
  bool collect_references(Cursor& c, std::uint32_t& count) {
    ++c.pos;
    for (;;) {
      c.skip_space();
      if (c.peek() == ']') {
        ++c.pos;
        return true;
      }
      std::uint32_t target = 0;
      if (c.reference(target)) {
        add_reference(target, count);
      } else if (!c.skip_value()) {
        return false;
      }
    }
  }

  // The objects of an object stream: "number offset" pairs, then the objects from /First.
  void object_stream(Cursor dict, std::string_view data) {
    const std::vector<std::string> filters = filters_of(dict);
    Cursor first_value;
    std::uint64_t first = 0;
    if (!find_key(dict, "First", first_value) || !integer_value(first_value, first)) return;
    std::string decoded;
    if (filters.empty()) {
      decoded = std::string(data);
    } else if (filters.size() == 1 && all_flate(filters)) {
      if (!inflate_object_stream(data, decoded)) return;
    } else {
      return;
    }
    if (first > decoded.size()) return;
    // Each object is read only up to the next one's offset, which must grow, so that no
    // byte is read twice.
    std::vector<std::pair<std::uint32_t, std::size_t>> entries;
    Cursor header{std::string_view(decoded).substr(0, first), 0};
    const std::string_view objects = std::string_view(decoded).substr(first);
    for (header.skip_space(); !header.at_end(); header.skip_space()) {
      std::uint32_t number = 0;
      std::size_t offset = 0;
      const std::string_view n = header.token();
      header.skip_space();
      const std::string_view o = header.token();
      if (!Cursor::integer(n, number) ||
          std::from_chars(o.data(), o.data() + o.size(), offset).ptr != o.data() + o.size() ||
          offset >= objects.size() || (!entries.empty() && offset <= entries.back().second)) {
        break;
      }
      entries.emplace_back(number, offset);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t begin = entries[i].second;
      const std::size_t end = i + 1 < entries.size() ? entries[i + 1].second : objects.size();
      object(Cursor{objects.substr(0, end), begin}, entries[i].first, false);
    }
  }

  bool inflate_object_stream(std::string_view data, std::string& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
    char buffer[16384];
    int r = Z_OK;
    while (r == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      r = inflate(&z, Z_NO_FLUSH);
      const std::size_t got = sizeof buffer - z.avail_out;
      if (got > kObjectStreamBytes - object_stream_bytes_) {
        incomplete_ = true;
        inflateEnd(&z);
        return false;
      }
      object_stream_bytes_ += got;
      out.append(buffer, got);
    }
    inflateEnd(&z);
    return !out.empty();
  }

  // The decoded size of a /Contents target: a stream, or an array of streams.
  std::uint64_t target_size(std::uint32_t number) {
    const auto [begin, end] = definitions(number);
    if (begin == end) return 0;
    if (begin->target_known) return begin->target;
    std::uint64_t largest = streams_size(number);
    for (auto it = begin; it != end; ++it) {
      if (it->is_stream) continue;
      std::uint64_t total = 0;
      for (std::uint32_t i = 0; i < it->count && total < limit_; ++i) {
        total = saturating_add(total, streams_size(references_[it->where + i]), limit_);
      }
      largest = std::max(largest, total);
    }
    begin->target_known = true;
    return begin->target = largest;
  }

  std::pair<std::vector<Object>::iterator, std::vector<Object>::iterator> definitions(
      std::uint32_t number) {
    return std::equal_range(objects_.begin(), objects_.end(), Object{number, false, 0},
                            [](const Object& a, const Object& b) { return a.number < b.number; });
  }

  // The largest decoded size among the stream definitions of `number`, kept on its first.
  std::uint64_t streams_size(std::uint32_t number) {
    const auto [begin, end] = definitions(number);
    if (begin == end) return 0;
    if (!begin->largest_known) {
      begin->largest_known = true;
      for (auto it = begin; it != end; ++it) {
        if (it->is_stream) begin->largest = std::max(begin->largest, stream_size(*it));
      }
    }
    return begin->largest;
  }

  std::uint64_t stream_size(Object& o) {
    if (o.sized) return o.size;
    o.sized = true;
    const Cursor dict{pdf_, static_cast<std::size_t>(o.where)};
    std::string_view data;
    std::size_t end = 0;
    if (!stream_data(dict, data, end)) return o.size = 0;
    const std::vector<std::string> filters = filters_of(dict);
    const std::uint64_t raw = data.size();
    if (filters.empty()) return o.size = std::min(raw, limit_);
    if (all_flate(filters) && filters.size() <= kMaxFlateStages) {
      if (inflated_ >= 2 * limit_) return o.size = limit_;  // the estimate's own work is spent
      FlateChain chain(filters.size(), limit_);
      o.size = chain.run(data, inflated_);
      // Data that does not inflate at all (encrypted, say) counts like other filters.
      if (!chain.produced_nothing()) return o.size;
    } else if (all_flate(filters)) {
      return o.size = limit_;
    }
    return o.size = raw > limit_ / kOtherFilterFactor ? limit_ : raw * kOtherFilterFactor;
  }

  std::string_view pdf_;
  std::uint64_t limit_;
  std::vector<Object> objects_;
  std::vector<Page> pages_;
  std::vector<std::uint32_t> references_;
  std::uint64_t object_stream_bytes_ = 0;
  std::uint64_t inflated_ = 0;
  std::uint64_t broken_bytes_ = 0;
  bool incomplete_ = false;
};

}  // namespace

std::vector<std::uint64_t> page_content_sizes(std::string_view pdf, std::uint64_t limit) {
  return Estimate(pdf, limit).run();
}

}  // namespace qvn::filetext
