/*
 * Turns a release description (a JSON document with a version, optional notes and publication
 * date, and one package per platform) into a Release for this machine's architecture, and turns a
 * Release back into the JSON summary shown to the user. parse_release_description keeps the
 * publication date exactly as written. Only update_info reformats it through format_pub_date, and
 * a date that does not parse becomes null there instead of failing the release. machine_arch
 * supplies the architecture half of the "linux-<arch>" platform key.
 */
#include "qvnimbrel/update/release.hpp"

#include <sys/utsname.h>

#include <cstdio>

namespace qvn::update {
namespace {

// Every parse failure carries this one prefix, so callers can show the message as is.
Error description_error(std::string_view reason) {
  return Error("the release description could not be read: " + std::string(reason));
}

// Reads `count` ASCII digits at `pos` into `out`; false when any is not a digit.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // Checked before any character is read, so a short input fails instead of reading past the end.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Consumes exactly one expected separator; false at the end of the text or on any other character.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 is a leap year only when it is also divisible by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must already be 1 to 12; format_pub_date checks that range before calling.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Accepts only the full form: date, then 'T', 't' or a space, then time with seconds, an optional
// fraction, and 'Z' or a ±HH:MM offset. Any deviation, including a missing offset or trailing
// text, gives nullopt.
std::optional<std::string> format_pub_date(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  if (!digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // Range checks run only after every field is read; seconds stop at 59, so a leap second 60 is
  // rejected.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::string fraction;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') fraction += text[pos++];
    // A dot must be followed by one to nine digits.
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // Trailing zeros were trimmed but one digit is always kept, so ".500" prints as ".5" and ".000"
  // as ".0"; a time with no fraction also prints ".0".
  if (fraction.empty()) fraction = "0";
  char sign = '+';
  int offset_hours = 0, offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    sign = text[pos++];
    if (!digits(text, pos, 2, offset_hours) || !expect(text, pos, ':') ||
        !digits(text, pos, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    // A zero offset written as "-00:00" is printed as "+00:00", the same as 'Z'.
    if (offset_hours == 0 && offset_minutes == 0) sign = '+';
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  char out[96];
  // The hour loses its padding and the offset gains ":00" seconds, so a time "07:05:09.120Z" comes
  // out as "7:05:09.12 +00:00:00" after the date. Every field is range-limited and the fraction
  // has at most nine digits, so 96 bytes holds the result.
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", year, month, day,
                hour, minute, second, fraction.c_str(), sign, offset_hours, offset_minutes);
  return std::string(out);
}

Result<Release> parse_release_description(std::string_view body, std::string_view arch) {
  auto parsed = read_json(body);
  if (!parsed.ok()) return description_error(parsed.error().message);
  // A repeated key fails the description rather than letting one value win; only the first
  // repeated key is named.
  if (!parsed->duplicate_keys.empty()) {
    return description_error("the key " + parsed->duplicate_keys.front() + " is given twice");
  }
  const Json& object = parsed->value;
  if (!object.is_object()) return description_error("it is not a JSON object");
  Release release;
  const Json* version = json_member(object, "version");
  if (version == nullptr || !version->is_string()) {
    return description_error("\"version\" is missing or not a string");
  }
  release.version = version->get<std::string>();
  // release.version keeps the text as written, and parsed_version holds the parsed form.
  auto parsed_version = parse_version(release.version);
  if (!parsed_version) return description_error("\"version\" is not a version");
  release.parsed_version = *parsed_version;
  // A missing or null value leaves the optional field empty; any other non-string fails the whole
  // description.
  for (auto [key, field] :
       {std::pair{"notes", &release.notes}, std::pair{"pub_date", &release.pub_date}}) {
    const Json* value = json_member(object, key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string())
      return description_error("\"" + std::string(key) + "\" is not a string");
    *field = value->get<std::string>();
  }
  const Json* platforms = json_member(object, "platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return description_error("\"platforms\" is missing or not an object");
  }
  // Only this architecture's entry is examined, so a malformed entry for another platform does not
  // fail the parse.
  const std::string platform = "linux-" + std::string(arch);
  const Json* entry = json_member(*platforms, platform);
  if (entry == nullptr || !entry->is_object()) {
    return description_error("there is no package for " + platform);
  }
  const Json* url = json_member(*entry, "url");
  const Json* signature = json_member(*entry, "signature");
  // Both must be strings; their contents are not checked here.
  if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
    return description_error("the package for " + platform + " lacks a url or a signature");
  }
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

Json update_info(const Release& release) {
  Json info = Json::object();
  info["version"] = release.version;
  info["current_version"] = std::string(kCurrentVersion);
  // Missing notes are sent as an explicit null, so the key is always present.
  info["notes"] = release.notes ? Json(*release.notes) : Json(nullptr);
  std::optional<std::string> date;
  // An unparseable pub_date is turned into null here instead of being reported.
  if (release.pub_date) date = format_pub_date(*release.pub_date);
  info["pub_date"] = date ? Json(*date) : Json(nullptr);
  return info;
}

std::string machine_arch() {
  struct utsname name {};
  // If uname fails, "unknown" is returned, which yields the platform key "linux-unknown".
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

}  // namespace qvn::update
