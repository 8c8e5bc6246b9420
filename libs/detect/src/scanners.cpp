#include "scanners.hpp"

#include <cstring>

#include "byte_search.hpp"
#include "unicode_class.hpp"

namespace qvn::detect::scan {
namespace {

constexpr std::size_t npos = std::string_view::npos;

inline unsigned char at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Calls try_at(p) at every decimal digit p >= from that no word character precedes,
// left to right, until it returns true. With `signs`, '+' and '(' right after a word
// character are tried as well (both are non-word, so only there a boundary precedes them).
template <bool signs, class F>
bool for_each_digit_start(std::string_view s, std::size_t from, F&& try_at) {
  const std::size_t n = s.size();
  std::size_t i = from;
  while (true) {
    i = bytes::find_digit_or_non_ascii<signs>(s.data(), i, n);
    if (i >= n) return false;
    unsigned char b = at(s, i);
    if (b < 0x80) {
      if (uc::is_ascii_digit(b)) {
        if (!uc::word_before(s, i) && try_at(i)) return true;
        // The rest of this run of ASCII word characters follows a word character, so
        // none of it can start a match.
        ++i;
        while (i < n && uc::is_ascii_word(at(s, i))) ++i;
        continue;
      }
      if (uc::word_before(s, i) && try_at(i)) return true;  // '+' or '('
      ++i;
      continue;
    }
    if (b == 0xE2 && i + 2 < n && at(s, i + 1) == 0x80 && at(s, i + 2) == 0xA2) {
      i += 3;  // U+2022, the bullet of the masks: neither a digit nor a word character
      continue;
    }
    std::size_t len = 0;
    char32_t cp = uc::decode_slow(s, i, len);
    if (uc::is_digit_slow(cp) && !uc::word_before(s, i) && try_at(i)) return true;
    i += len;
  }
}

// Advances over exactly `count` decimal digits starting at `q`; npos when they are not there.
inline std::size_t digits(std::string_view s, std::size_t q, int count) {
  for (int k = 0; k < count; ++k) {
    std::size_t len = 0;
    if (!uc::digit_at(s, q, len)) return npos;
    q += len;
  }
  return q;
}

inline bool is_card_sep(unsigned char b) {
  return b == ' ' || b == '-';
}
inline bool is_phone_sep(unsigned char b) {
  return b == ' ' || b == '.' || b == '-';
}

// [A-Za-z0-9._%+-]
inline bool is_local_char(unsigned char b) {
  return uc::is_ascii_digit(b) || uc::is_ascii_alpha(b) || b == '.' || b == '_' || b == '%' ||
         b == '+' || b == '-';
}
// [A-Za-z0-9.-]
inline bool is_domain_char(unsigned char b) {
  return uc::is_ascii_digit(b) || uc::is_ascii_alpha(b) || b == '.' || b == '-';
}

bool card_at(std::string_view s, std::size_t p, Match& m) {
  // The digits of the chain: each digit may be followed by one space or hyphen when a
  // digit comes next. ends[k] is the offset after the k-th digit.
  std::size_t ends[17];
  int count = 0;
  std::size_t q = p;
  while (count < 16) {
    std::size_t len = 0;
    if (!uc::digit_at(s, q, len)) break;
    q += len;
    ends[++count] = q;
    if (count == 16) break;
    std::size_t next_len = 0;
    if (q < s.size() && is_card_sep(at(s, q)) && uc::digit_at(s, q + 1, next_len)) ++q;
  }
  // Greedy: the longest run of 13 to 16 digits that a word boundary ends.
  for (int k = count; k >= 13; --k) {
    if (!uc::word_at(s, ends[k])) {
      m.start = p;
      m.end = ends[k];
      return true;
    }
  }
  return false;
}

bool ssn_at(std::string_view s, std::size_t p, Match& m) {
  std::size_t q = digits(s, p, 3);
  if (q == npos || q >= s.size() || s[q] != '-') return false;
  q = digits(s, q + 1, 2);
  if (q == npos || q >= s.size() || s[q] != '-') return false;
  std::size_t g = q + 1;
  q = digits(s, g, 4);
  if (q == npos || uc::word_at(s, q)) return false;
  m.start = p;
  m.end = q;
  m.g1_start = g;
  m.g1_end = q;
  return true;
}

// The phone expression after its optional country code, as a small backtracking matcher
// over a fixed item list: every attempt is bounded, so a scan stays linear.
enum class PhoneItem : unsigned char {
  plus_opt,
  one,
  sep_opt,
  lparen_opt,
  rparen_opt,
  d3,
  cap_d4,
  boundary,
};

constexpr PhoneItem kPhoneWithCode[] = {
    PhoneItem::plus_opt, PhoneItem::one,        PhoneItem::sep_opt, PhoneItem::lparen_opt,
    PhoneItem::d3,       PhoneItem::rparen_opt, PhoneItem::sep_opt, PhoneItem::d3,
    PhoneItem::sep_opt,  PhoneItem::cap_d4,     PhoneItem::boundary};
constexpr PhoneItem kPhoneWithoutCode[] = {
    PhoneItem::lparen_opt, PhoneItem::d3,      PhoneItem::rparen_opt, PhoneItem::sep_opt,
    PhoneItem::d3,         PhoneItem::sep_opt, PhoneItem::cap_d4,     PhoneItem::boundary};

bool phone_items(std::string_view s, const PhoneItem* item, std::size_t q, Match& m) {
  auto optional_char = [&](bool present) {
    if (present && phone_items(s, item + 1, q + 1, m)) return true;
    return phone_items(s, item + 1, q, m);
  };
  const bool in = q < s.size();
  switch (*item) {
    case PhoneItem::plus_opt:
      return optional_char(in && s[q] == '+');
    case PhoneItem::one:
      return in && s[q] == '1' && phone_items(s, item + 1, q + 1, m);
    case PhoneItem::sep_opt:
      return optional_char(in && is_phone_sep(at(s, q)));
    case PhoneItem::lparen_opt:
      return optional_char(in && s[q] == '(');
    case PhoneItem::rparen_opt:
      return optional_char(in && s[q] == ')');
    case PhoneItem::d3: {
      std::size_t e = digits(s, q, 3);
      return e != npos && phone_items(s, item + 1, e, m);
    }
    case PhoneItem::cap_d4: {
      std::size_t e = digits(s, q, 4);
      if (e == npos) return false;
      m.g1_start = q;
      m.g1_end = e;
      return phone_items(s, item + 1, e, m);
    }
    case PhoneItem::boundary:
      if (!uc::is_boundary(s, q)) return false;
      m.end = q;
      return true;
  }
  return false;
}

bool phone_at(std::string_view s, std::size_t p, Match& m) {
  m.start = p;
  return phone_items(s, kPhoneWithCode, p, m) || phone_items(s, kPhoneWithoutCode, p, m);
}

inline bool starts_with_at(std::string_view s, std::size_t p, std::string_view lit) {
  return s.size() - p >= lit.size() && std::memcmp(s.data() + p, lit.data(), lit.size()) == 0;
}

std::size_t find_literal(std::string_view s, std::size_t from, std::string_view lit) {
  if (from > s.size()) return npos;
  const void* hit = memmem(s.data() + from, s.size() - from, lit.data(), lit.size());
  return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
}

template <class Pred>
std::size_t run_end(std::string_view s, std::size_t q, Pred pred) {
  while (q < s.size() && pred(at(s, q))) ++q;
  return q;
}

// The offset after "<intro>[A-Z ]*PRIVATE KEY-----" at `p`, or npos.
std::size_t pem_boundary_end(std::string_view s, std::size_t p, std::string_view intro) {
  constexpr std::string_view kTail = "PRIVATE KEY";
  std::size_t label = p + intro.size();
  // '-' ends the label run, so the words PRIVATE KEY must close the maximal run.
  std::size_t e =
      run_end(s, label, [](unsigned char b) { return (b >= 'A' && b <= 'Z') || b == ' '; });
  if (e - label < kTail.size()) return npos;
  if (s.substr(e - kTail.size(), kTail.size()) != kTail) return npos;
  if (!starts_with_at(s, e, "-----")) return npos;
  return e + 5;
}

// Offset of the first secret alternative that matches at p (a word boundary already holds).
bool secret_at(std::string_view s, std::size_t p, Match& m) {
  const std::size_t n = s.size();
  auto upper_or_digit = [](unsigned char b) {
    return (b >= 'A' && b <= 'Z') || uc::is_ascii_digit(b);
  };
  auto alnum = [](unsigned char b) { return uc::is_ascii_alpha(b) || uc::is_ascii_digit(b); };
  std::size_t end = npos;
  if (starts_with_at(s, p, "AKIA")) {
    if (n - p >= 20) {
      std::size_t e = run_end(s.substr(0, p + 20), p + 4, upper_or_digit);
      if (e == p + 20) end = e;
    }
  } else if (starts_with_at(s, p, "sk-")) {
    std::size_t e =
        run_end(s, p + 3, [&](unsigned char b) { return alnum(b) || b == '_' || b == '-'; });
    if (e - (p + 3) >= 20) end = e;
  } else if (starts_with_at(s, p, "ghp_")) {
    if (n - p >= 40) {
      std::size_t e = run_end(s.substr(0, p + 40), p + 4, alnum);
      if (e == p + 40) end = e;
    }
  } else if (starts_with_at(s, p, "xox") && n - p >= 5 && std::strchr("baprs", s[p + 3]) &&
             s[p + 3] != '\0' && s[p + 4] == '-') {
    std::size_t e = run_end(s, p + 5, [&](unsigned char b) { return alnum(b) || b == '-'; });
    if (e - (p + 5) >= 10) end = e;
  }
  if (end == npos) return false;
  m.start = p;
  m.end = end;
  return true;
}

// The end of the domain of the e-mail expression after the '@' at `a`, or npos:
// [A-Za-z0-9.-]+ backed off to the last full stop that is followed by two or more ASCII
// letters and then a word boundary.
std::size_t email_domain_end(std::string_view s, std::size_t a) {
  std::size_t r_begin = a + 1;
  std::size_t r_end = run_end(s, r_begin, is_domain_char);
  // The full stop needs at least one domain character before it.
  for (std::size_t d = r_end; d-- > r_begin + 1;) {
    if (s[d] != '.') continue;
    std::size_t e = run_end(s, d + 1, uc::is_ascii_alpha);
    if (e - (d + 1) >= 2 && !uc::word_at(s, e)) return e;
  }
  return npos;
}

}  // namespace

bool find_card(std::string_view s, std::size_t from, Match& m) {
  return for_each_digit_start<false>(s, from, [&](std::size_t p) { return card_at(s, p, m); });
}

bool find_ssn(std::string_view s, std::size_t from, Match& m) {
  return for_each_digit_start<false>(s, from, [&](std::size_t p) { return ssn_at(s, p, m); });
}

bool find_phone(std::string_view s, std::size_t from, Match& m) {
  return for_each_digit_start<true>(s, from, [&](std::size_t p) { return phone_at(s, p, m); });
}

bool find_email(std::string_view s, std::size_t from, Match& m) {
  std::size_t a = from;
  while (true) {
    a = a < s.size() ? s.find('@', a) : npos;
    if (a == npos) return false;
    // The local part is a run of [A-Za-z0-9._%+-] right before the '@'.
    std::size_t r = a;
    while (r > from && is_local_char(at(s, r - 1))) --r;
    if (r < a) {
      std::size_t end = email_domain_end(s, a);
      if (end != npos) {
        for (std::size_t p = r; p < a; ++p) {
          if (uc::is_boundary(s, p)) {
            m.start = p;
            m.end = end;
            m.g1_start = p;
            m.g1_end = p + 1;
            m.g2_start = a + 1;
            m.g2_end = end;
            return true;
          }
        }
      }
    }
    ++a;
  }
}

bool find_secret(std::string_view s, std::size_t from, Match& m) {
  // Candidates come from anchor bytes: 'K' at +1 (AKIA), '-' at +2 (sk-) or +4 (xox?-),
  // '_' at +3 (ghp_). Anchors are visited left to right, but a later anchor can give an
  // earlier start, so after the first match the next few anchors are checked too.
  const std::size_t n = s.size();
  bool found = false;
  Match best;
  auto try_start = [&](std::size_t anchor, std::size_t offset) {
    if (anchor < from + offset) return;
    std::size_t p = anchor - offset;
    if (found && p >= best.start) return;
    Match candidate;
    // Every alternative begins with a letter, so the boundary needs a non-word before it.
    if (!uc::word_before(s, p) && secret_at(s, p, candidate)) {
      best = candidate;
      found = true;
    }
  };
  for (std::size_t i = from;; ++i) {
    i = bytes::find_secret_anchor(s.data(), i, n);
    if (i >= n || (found && i >= best.start + 4)) break;
    switch (s[i]) {
      case 'K':
        try_start(i, 1);
        break;
      case '_':
        try_start(i, 3);
        break;
      default:
        try_start(i, 4);
        try_start(i, 2);
        break;
    }
  }
  if (found) m = best;
  return found;
}

bool find_pem(std::string_view s, std::size_t from, Match& m) {
  std::size_t p = from;
  while (true) {
    p = find_literal(s, p, "-----BEGIN ");
    if (p == npos) return false;
    std::size_t header_end = pem_boundary_end(s, p, "-----BEGIN ");
    if (header_end != npos) {
      // Shortest body: the first end boundary after the header.
      std::size_t q = header_end;
      while (true) {
        q = find_literal(s, q, "-----END ");
        if (q == npos) return false;  // no later header can find one either
        std::size_t end = pem_boundary_end(s, q, "-----END ");
        if (end != npos) {
          m.start = p;
          m.end = end;
          return true;
        }
        ++q;
      }
    }
    ++p;
  }
}

}  // namespace qvn::detect::scan
