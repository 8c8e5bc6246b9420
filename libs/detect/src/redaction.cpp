#include "qvnimbrel/detect/redaction.hpp"

#include <algorithm>
#include <optional>

#include "qvnimbrel/detect/prompt_items.hpp"
#include "scanners.hpp"

namespace qvn::detect {
namespace {

using scan::Match;

constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022

std::string bullets(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kBullet;
  return out;
}

// Runs one pass: every match from left to right is handed to `mask`, which appends the
// replacement (or the match itself) to `out` and returns whether it counted. Returns
// nothing when the pass matched nothing, so unchanged texts are never copied.
template <class Mask>
std::optional<std::string> run_pass(std::string_view text, scan::Finder find, Mask&& mask) {
  Match m;
  if (!find(text, 0, m)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (true) {
    out.append(text.substr(copied, m.start - copied));
    mask(text, m, out);
    copied = m.end;
    if (m.end >= text.size() || !find(text, m.end, m)) break;
  }
  out.append(text.substr(copied));
  return out;
}

std::string_view group1(std::string_view s, const Match& m) {
  return s.substr(m.g1_start, m.g1_end - m.g1_start);
}
std::string_view group2(std::string_view s, const Match& m) {
  return s.substr(m.g2_start, m.g2_end - m.g2_start);
}

// Applies the passes in order; `current` always holds the latest text.
class PassChain {
 public:
  explicit PassChain(std::string_view text) : view_(text) {}

  template <class Mask>
  void pass(scan::Finder find, Mask&& mask) {
    if (auto next = run_pass(view_, find, std::forward<Mask>(mask))) {
      owned_ = std::move(*next);
      view_ = owned_;
    }
  }

  std::string result(std::string_view original) && {
    if (view_.data() == original.data() && view_.size() == original.size()) {
      return std::string(original);
    }
    return std::move(owned_);
  }

 private:
  std::string owned_;
  std::string_view view_;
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

std::string redact_text(std::string_view text, RedactionCounts& counts) {
  PassChain chain(text);
  chain.pass(scan::find_card, [&](std::string_view s, const Match& m, std::string& out) {
    // The last four ASCII digits of the match; other characters are dropped first.
    char last[4];
    int have = 0;
    for (std::size_t i = m.end; i-- > m.start && have < 4;) {
      if (s[i] >= '0' && s[i] <= '9') last[have++] = s[i];
    }
    out += bullets(4);
    out += ' ';
    out += bullets(4);
    out += ' ';
    out += bullets(4);
    out += ' ';
    while (have > 0) out += last[--have];
    ++counts.pii;
  });
  chain.pass(scan::find_ssn, [&](std::string_view s, const Match& m, std::string& out) {
    out += bullets(3);
    out += '-';
    out += bullets(2);
    out += '-';
    out += group1(s, m);
    ++counts.pii;
  });
  chain.pass(scan::find_email, [&](std::string_view s, const Match& m, std::string& out) {
    std::string_view domain = group2(s, m);
    if (is_reserved_email_domain(domain)) {
      out += s.substr(m.start, m.end - m.start);
      return;
    }
    out += group1(s, m);
    out += bullets(3);
    out += '@';
    out += domain;
    ++counts.pii;
  });
  chain.pass(scan::find_phone, [&](std::string_view s, const Match& m, std::string& out) {
    out += bullets(3);
    out += '-';
    out += bullets(3);
    out += '-';
    out += group1(s, m);
    ++counts.pii;
  });
  chain.pass(scan::find_secret, [&](std::string_view, const Match&, std::string& out) {
    out += "[secret redacted]";
    ++counts.api_keys;
  });
  chain.pass(scan::find_pem, [&](std::string_view, const Match&, std::string& out) {
    out += "[private key redacted]";
    ++counts.secret_keys;
  });
  return std::move(chain).result(text);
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
