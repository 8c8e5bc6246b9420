#include "qvnimbrel/detect/redaction.hpp"

#include <algorithm>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/detect/prompt_items.hpp"
#include "scanners.hpp"

namespace qvn::detect {
namespace {

using scan::Match;

// "•" is U+2022 BULLET.
constexpr std::string_view kCardMask =
    "\u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022 ";
constexpr std::string_view kSsnMask = "\u2022\u2022\u2022-\u2022\u2022-";
constexpr std::string_view kEmailMask = "\u2022\u2022\u2022@";
constexpr std::string_view kPhoneMask = "\u2022\u2022\u2022-\u2022\u2022\u2022-";

std::string_view group1(std::string_view s, const Match& m) {
  return s.substr(m.g1_start, m.g1_end - m.g1_start);
}
std::string_view group2(std::string_view s, const Match& m) {
  return s.substr(m.g2_start, m.g2_end - m.g2_start);
}

// Scratch buffers for the intermediate outputs of the passes, kept per thread so that
// repeated calls reuse warm memory instead of faulting in fresh pages for every pass.
struct Scratch {
  static constexpr std::size_t kKeepBytes = std::size_t{4} << 20;
  std::string buffers[2];

  void trim() {
    for (std::string& b : buffers) {
      if (b.capacity() > kKeepBytes) std::string().swap(b);
    }
  }
};

// Applies the passes in order, each over the output of the one before. A pass that
// matches nothing copies nothing; outputs alternate between the two scratch buffers.
class PassChain {
 public:
  PassChain(std::string_view text, Scratch& scratch)
      : original_(text), view_(text), scratch_(scratch) {}

  // `mask` appends the replacement of one match (or the match itself) to `out`. Whether
  // anything matched.
  template <class Mask>
  bool pass(scan::Finder find, Mask&& mask) {
    Match m;
    if (!find(view_, 0, m)) return false;
    std::string& out = scratch_.buffers[next_];
    out.clear();
    out.reserve(view_.size() + view_.size() / 8);
    std::size_t copied = 0;
    while (true) {
      out.append(view_.data() + copied, m.start - copied);
      mask(view_, m, out);
      copied = m.end;
      if (m.end >= view_.size() || !find(view_, m.end, m)) break;
    }
    out.append(view_.data() + copied, view_.size() - copied);
    view_ = out;
    next_ ^= 1;
    unchanged_ = view_ == original_;
    return true;
  }

  // Whether the text so far is still the original text, byte for byte.
  bool unchanged() const { return unchanged_; }
  std::string_view view() const { return view_; }

  // The text after the passes. A large output buffer is handed over rather than copied
  // (it would not be kept for the next call anyway).
  std::string result() {
    std::string out;
    std::string& last = scratch_.buffers[next_ ^ 1];
    if (!unchanged_ && view_.data() == last.data() && last.capacity() > Scratch::kKeepBytes) {
      out = std::move(last);
      last = std::string();
    } else {
      out = std::string(view_);
    }
    scratch_.trim();
    return out;
  }

  // Ends the chain without a result.
  void discard() { scratch_.trim(); }

 private:
  std::string_view original_;
  std::string_view view_;
  Scratch& scratch_;
  int next_ = 0;
  bool unchanged_ = true;
};

bool any_non_reserved_email(std::string_view text) {
  Match m;
  std::size_t from = 0;
  while (from <= text.size() && scan::find_email(text, from, m)) {
    if (!is_reserved_email_domain(group2(text, m))) return true;
    from = m.end;
  }
  return false;
}

bool matches(scan::Finder find, std::string_view text) {
  Match m;
  return find(text, 0, m);
}

}  // namespace

std::string_view leak_category_name(LeakCategory category) {
  switch (category) {
    case LeakCategory::secret_key_leak:
      return "secret_key_leak";
    case LeakCategory::api_key_leak:
      return "api_key_leak";
    case LeakCategory::financial_data_leak:
      return "financial_data_leak";
    case LeakCategory::pii_leak:
      return "pii_leak";
  }
  return "pii_leak";
}

std::string_view device_finding_category_name(DeviceFindingCategory category) {
  switch (category) {
    case DeviceFindingCategory::secret_key_leak:
      return "secret_key_leak";
    case DeviceFindingCategory::api_key_leak:
      return "api_key_leak";
    case DeviceFindingCategory::pii_leak:
      return "pii_leak";
  }
  return "pii_leak";
}

namespace {

// Which expressions found something in the original text, as the passes see it: a pass
// that runs while the text is still unchanged answers for the original; the others are
// asked of the original apart.
struct OriginalMatches {
  bool card = false, ssn = false, email = false, phone = false, secret = false, pem = false;
};

thread_local Scratch t_scratch;
// A second set of buffers for the passes over one private-key block, which run while the
// passes over the whole text hold `t_scratch`.
thread_local Scratch t_block_scratch;

enum class KeyBlocks : unsigned char { mask, leave };

void run_passes(PassChain& chain, RedactionCounts& counts, OriginalMatches* found,
                KeyBlocks key_blocks = KeyBlocks::mask);

// What the passes after the key-block pass count inside one block: they no longer see its
// text, yet a digit run or a key inside a private-key block still counts as found.
void count_inside_key_block(std::string_view block, RedactionCounts& counts) {
  PassChain inner(block, t_block_scratch);
  run_passes(inner, counts, nullptr, KeyBlocks::leave);
  inner.discard();
}

// The passes over `chain`, adding to `counts`; `found`, when given, learns which expressions
// match the original text. Private-key blocks and keys are masked first: their masks hold no
// digit, address or key, so the later passes leave them whole, whereas a card, phone or
// address mask run first could cut a key or a block boundary apart and leave the rest of it
// in the clear.
void run_passes(PassChain& chain, RedactionCounts& counts, OriginalMatches* found,
                KeyBlocks key_blocks) {
  std::string_view original = chain.view();
  auto note = [&](bool OriginalMatches::*flag, bool unchanged_before, bool matched,
                  auto&& on_original) {
    if (found) found->*flag = unchanged_before ? matched : on_original(original);
  };
  bool unchanged = chain.unchanged();
  bool matched = false;
  if (key_blocks == KeyBlocks::mask) {
    matched = chain.pass(scan::find_pem, [&](std::string_view s, const Match& m, std::string& out) {
      count_inside_key_block(s.substr(m.start, m.end - m.start), counts);
      out += "[private key redacted]";
      ++counts.secret_keys;
    });
  }
  note(&OriginalMatches::pem, unchanged, matched,
       [](std::string_view t) { return matches(scan::find_pem, t); });

  unchanged = chain.unchanged();
  matched = chain.pass(scan::find_secret, [&](std::string_view, const Match&, std::string& out) {
    out += "[secret redacted]";
    ++counts.api_keys;
  });
  note(&OriginalMatches::secret, unchanged, matched,
       [](std::string_view t) { return matches(scan::find_secret, t); });

  unchanged = chain.unchanged();
  matched = chain.pass(scan::find_card, [&](std::string_view s, const Match& m, std::string& out) {
    // The last four ASCII digits of the match; other characters are dropped first.
    char last[4];
    int have = 0;
    for (std::size_t i = m.end; i-- > m.start && have < 4;) {
      if (s[i] >= '0' && s[i] <= '9') last[have++] = s[i];
    }
    out += kCardMask;
    while (have > 0) out += last[--have];
    ++counts.pii;
  });
  note(&OriginalMatches::card, unchanged, matched,
       [](std::string_view t) { return matches(scan::find_card, t); });

  unchanged = chain.unchanged();
  matched = chain.pass(scan::find_ssn, [&](std::string_view s, const Match& m, std::string& out) {
    out += kSsnMask;
    out += group1(s, m);
    ++counts.pii;
  });
  note(&OriginalMatches::ssn, unchanged, matched,
       [](std::string_view t) { return matches(scan::find_ssn, t); });

  // The e-mail pass leaves reserved domains as they are: only a masked address counts.
  unchanged = chain.unchanged();
  bool masked_email = false;
  chain.pass(scan::find_email, [&](std::string_view s, const Match& m, std::string& out) {
    std::string_view domain = group2(s, m);
    if (is_reserved_email_domain(domain)) {
      out += s.substr(m.start, m.end - m.start);
      return;
    }
    out += group1(s, m);
    out += kEmailMask;
    out += domain;
    ++counts.pii;
    masked_email = true;
  });
  note(&OriginalMatches::email, unchanged, masked_email, any_non_reserved_email);

  unchanged = chain.unchanged();
  matched = chain.pass(scan::find_phone, [&](std::string_view s, const Match& m, std::string& out) {
    out += kPhoneMask;
    out += group1(s, m);
    ++counts.pii;
  });
  note(&OriginalMatches::phone, unchanged, matched,
       [](std::string_view t) { return matches(scan::find_phone, t); });
}

std::vector<LeakCategory> categories_of(const OriginalMatches& found) {
  std::vector<LeakCategory> out;
  if (found.pem) out.push_back(LeakCategory::secret_key_leak);
  if (found.secret) out.push_back(LeakCategory::api_key_leak);
  if (found.card) out.push_back(LeakCategory::financial_data_leak);
  if (found.email || found.ssn || found.phone) out.push_back(LeakCategory::pii_leak);
  return out;
}

}  // namespace

std::string redact_text(std::string_view text, RedactionCounts& counts) {
  PassChain chain(text, t_scratch);
  run_passes(chain, counts, nullptr);
  return chain.result();
}

TextScan scan_text(std::string_view text) {
  TextScan scan;
  OriginalMatches found;
  PassChain chain(text, t_scratch);
  run_passes(chain, scan.counts, &found);
  scan.changed = !chain.unchanged();
  if (scan.changed) {
    scan.masked = chain.result();
  } else {
    chain.discard();
  }
  scan.categories = categories_of(found);
  return scan;
}

std::string redacted_prefix(std::string_view text, std::size_t chars) {
  RedactionCounts scratch;
  PassChain chain(text, t_scratch);
  run_passes(chain, scratch, nullptr);
  std::string out(text::take_chars(chain.view(), chars));
  chain.discard();
  return out;
}

bool would_redact(std::string_view text) {
  // Every mask differs from what it replaces and no later pass restores a text, so the
  // result differs exactly when some pass would replace something in the original.
  return matches(scan::find_card, text) || matches(scan::find_ssn, text) ||
         any_non_reserved_email(text) || matches(scan::find_phone, text) ||
         matches(scan::find_secret, text) || matches(scan::find_pem, text);
}

std::vector<LeakCategory> leak_categories(std::string_view text) {
  std::vector<LeakCategory> out;
  if (matches(scan::find_pem, text)) out.push_back(LeakCategory::secret_key_leak);
  if (matches(scan::find_secret, text)) out.push_back(LeakCategory::api_key_leak);
  if (matches(scan::find_card, text)) out.push_back(LeakCategory::financial_data_leak);
  if (any_non_reserved_email(text) || matches(scan::find_ssn, text) ||
      matches(scan::find_phone, text)) {
    out.push_back(LeakCategory::pii_leak);
  }
  return out;
}

bool is_reserved_email_domain(std::string_view domain) {
  std::vector<std::string> labels(1);
  for (char c : domain) {
    if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back() += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  const std::string& last = labels.back();
  if (last == "test" || last == "localhost" || last == "example" || last == "invalid") return true;
  return labels.size() >= 2 && labels[labels.size() - 2] == "example" &&
         (last == "com" || last == "net" || last == "org");
}

std::vector<DeviceFinding> device_finding_counts(const RedactionCounts& counts) {
  std::vector<DeviceFinding> out;
  auto add = [&](DeviceFindingCategory category, std::uint64_t n) {
    if (n == 0) return;
    out.push_back(
        {category, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxDeviceFindingCount))});
  };
  add(DeviceFindingCategory::secret_key_leak, counts.secret_keys);
  add(DeviceFindingCategory::api_key_leak, counts.api_keys);
  add(DeviceFindingCategory::pii_leak, counts.pii);
  return out;
}

Json redact_tool_call_value(const Json& value) {
  Json copy = value;
  rewrite_tool_call(copy, [](std::string_view text) {
    RedactionCounts scratch;
    return redact_text(text, scratch);
  });
  return copy;
}

bool pattern_from_name(std::string_view name, Pattern& out) {
  static constexpr std::pair<std::string_view, Pattern> kNames[] = {
      {"card", Pattern::card},   {"ssn", Pattern::ssn},       {"email", Pattern::email},
      {"phone", Pattern::phone}, {"secret", Pattern::secret}, {"pem", Pattern::pem}};
  for (const auto& [n, p] : kNames) {
    if (n == name) {
      out = p;
      return true;
    }
  }
  return false;
}

std::vector<Span> find_spans(Pattern pattern, std::string_view text) {
  static constexpr scan::Finder kFinders[] = {scan::find_card,  scan::find_ssn,    scan::find_email,
                                              scan::find_phone, scan::find_secret, scan::find_pem};
  scan::Finder find = kFinders[static_cast<int>(pattern)];
  std::vector<Span> out;
  Match m;
  std::size_t from = 0;
  while (from <= text.size() && find(text, from, m)) {
    out.push_back({m.start, m.end});
    from = m.end;
  }
  return out;
}

}  // namespace qvn::detect
