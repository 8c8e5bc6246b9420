#include "qvnimbrel/intercept/trust.hpp"

#include <sys/stat.h>

#include <string_view>
#include <system_error>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/intercept/tools.hpp"

namespace qvn::intercept {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogModule = "qvnimbrel_intercept::linux";

bool can_stat(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> add_ca_args(const std::string& db, const fs::path& cert) {
  return {"-d", db, "-A", "-t", "C,,", "-n", kCaNickname, "-i", cert.string()};
}

// True when `text` holds PEM certificates and nothing else: BEGIN/END CERTIFICATE lines with
// base64 between them, blank lines around. The system store copy is made by root from a path
// under the user's HOME and published world-readable, so a file put there in its place (a
// key, or a link to a file only root may read) must not be copied.
bool is_certificate_pem(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  bool inside = false;
  int certificates = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == kBegin) {
      if (inside) return false;
      inside = true;
    } else if (line == kEnd) {
      if (!inside) return false;
      inside = false;
      ++certificates;
    } else if (inside) {
      if (line.empty()) return false;
      for (char c : line) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!base64) return false;
      }
    } else if (line.find_first_not_of(" \t") != std::string_view::npos) {
      return false;
    }
  }
  return !inside && certificates > 0;
}

// Replaces `to` with the bytes of `from` in one atomic step. The system store is read by
// root, so the copy is always 0644 whatever the source's mode: never writable by others,
// never seen half written.
Result<void> copy_ca_file(const fs::path& from, const fs::path& to) {
  auto bytes = qvn::read_file(from);
  if (!bytes) return bytes.error();
  if (!is_certificate_pem(*bytes)) return Error("the file is not a PEM certificate");
  return qvn::write_file_atomic(to, *bytes, 0644);
}

}  // namespace

bool has_certutil(const Platform& platform) {
  return tool_starts("certutil", {"-H"}, platform);
}

Result<void> enable_interception(const InterceptTargets& targets, const Platform& platform) {
  if (auto proxy = set_desktop_proxy(targets, platform); !proxy) return proxy;

  if (!can_stat(targets.ca_cert)) return ok();

  if (!has_certutil(platform)) {
    auto text = qvn::read_file(platform.os_release);
    NssToolsHint hint = nss_tools_hint(text ? std::string_view(*text) : std::string_view());
    return Error("NSS certutil not found, so browser CA trust is not configured. Install " +
                 hint.package + " and turn protection on again \u2014 no reinstall needed:\n    " +
                 hint.command);
  }

  auto home = platform.home();
  if (!home) return Error("HOME not set; cannot locate user NSS DB");

  fs::path db_dir = *home / ".pki" / "nssdb";
  std::error_code ec;
  fs::create_directories(db_dir, ec);  // a failure shows up in the certutil runs below
  std::string db = "sql:" + db_dir.string();
  if (!fs::exists(db_dir / "cert9.db", ec)) {
    (void)run_tool("certutil", {"-d", db, "-N", "--empty-password"}, platform);
  }
  ToolOutput added = run_tool("certutil", add_ca_args(db, targets.ca_cert), platform);
  if (!added.success) return Error("certutil -A (user NSS DB) failed: " + added.output);

  for (const std::string& profile : firefox_profiles(platform)) {
    ToolOutput out = run_tool("certutil", add_ca_args(profile, targets.ca_cert), platform);
    if (!out.success) {
      qvn::log::warn(kLogModule, "certutil -A failed for a Firefox profile: " + out.output,
                     {{"db", profile}});
    }
  }

  if (runs_as_root(platform)) {
    const fs::path& dest = platform.system_store_file;
    if (auto copied = copy_ca_file(targets.ca_cert, dest); !copied) {
      const Error& e = copied.error();
      std::string reason = e.os_code != 0 ? qvn::os_error_text(e.os_code) : e.message;
      return Error("copy CA to " + dest.string() + " failed: " + reason, e.os_code);
    }
    ToolOutput update = run_tool("update-ca-certificates", {}, platform);
    if (!update.success) return Error("update-ca-certificates failed: " + update.output);
  }
  return ok();
}

}  // namespace qvn::intercept
