// Hand-written matchers of the six redaction expressions. Each finds the leftmost match
// that starts at or after `from` (look-behind sees the whole text), with the semantics of
// a leftmost-first engine, in time linear in the text.
//
//   card    \b(?:\d[ -]?){12,15}\d\b
//   ssn     \b\d{3}-\d{2}-(\d{4})\b
//   email   \b([A-Za-z0-9._%+-])[A-Za-z0-9._%+-]*@([A-Za-z0-9.-]+\.[A-Za-z]{2,})\b
//   phone   \b(?:\+?1[ .-]?)?(?:\(?\d{3}\)?[ .-]?)\d{3}[ .-]?(\d{4})\b
//   secret  \b(?:AKIA[0-9A-Z]{16}|sk-[A-Za-z0-9_-]{20,}|ghp_[A-Za-z0-9]{36}|
//             xox[baprs]-[A-Za-z0-9-]{10,})
//   pem     (?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----
//
// \d is any Unicode decimal digit; \b is a Unicode word boundary.
#pragma once

#include <cstddef>
#include <string_view>

namespace qvn::detect::scan {

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  // ssn, phone: the last four digits; email: the first character of the local part.
  std::size_t g1_start = 0;
  std::size_t g1_end = 0;
  // email: the domain.
  std::size_t g2_start = 0;
  std::size_t g2_end = 0;
};

bool find_card(std::string_view s, std::size_t from, Match& m);
bool find_ssn(std::string_view s, std::size_t from, Match& m);
bool find_email(std::string_view s, std::size_t from, Match& m);
bool find_phone(std::string_view s, std::size_t from, Match& m);
bool find_secret(std::string_view s, std::size_t from, Match& m);
bool find_pem(std::string_view s, std::size_t from, Match& m);

using Finder = bool (*)(std::string_view, std::size_t, Match&);

}  // namespace qvn::detect::scan
