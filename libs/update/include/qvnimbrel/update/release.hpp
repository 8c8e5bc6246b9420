// Our release description: the answer of a feed address when a release exists.
//   {"version":"0.9.0","notes":"…","pub_date":"2025-03-04T09:05:07.5Z",
//    "platforms":{"linux-x86_64":{"url":"https://…","signature":"<base64 .minisig>"}}}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/update/files.hpp"

namespace qvn::update {

// A feed or a package address that redirects to plain http, which is never followed.
inline constexpr std::string_view kInsecureRedirectText =
    "the update server redirected to an insecure (http) address";

struct Release {
  std::string version;
  Version parsed_version{};
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as the feed wrote it (RFC 3339)
  std::string url;                      // the package for this platform
  std::string signature;                // base64 of the whole .minisig file
};

// Strict reading: duplicated keys invalid, unknown keys ignored; "version" must read as a
// version and "platforms" must hold "linux-{arch}" with string "url" and "signature".
Result<Release> parse_release_description(std::string_view body, std::string_view arch);

// An RFC 3339 time re-written as "YYYY-MM-DD H:MM:SS.f ±HH:MM:SS" (the feed's offset is
// kept); nothing when the text is not such a time.
std::optional<std::string> format_pub_date(std::string_view rfc3339);

// The payload of "update-available": {"version","current_version","notes","pub_date"}.
Json update_info(const Release& release);

// This machine's processor architecture as `uname -m` gives it ("x86_64", "aarch64").
std::string machine_arch();

}  // namespace qvn::update
