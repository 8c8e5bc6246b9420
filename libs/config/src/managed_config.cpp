/*
 * Loads the organisation's managed JSON configuration. read_managed_file opens the file once, then
 * checks owner, write bits and file type on the open descriptor before reading and parsing it.
 * parse_managed_keys then copies the recognised members into a ManagedConfig. load_managed_config
 * picks the path and the required owner and delegates. A failure at any step becomes one notice
 * built by unreadable_managed_config, while a missing file gives an empty result with no problems.
 */
#include "qvnimbrel/config/managed_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn::config {
namespace {

std::string path_text(const std::filesystem::path& path) {
  return text::utf8_lossy(path.native());
}

ManagedConfig unreadable_for_errno(const std::string& path, int code) {
  return unreadable_managed_config(path, managed_error_reason(code));
}

// Reads the rest of an open descriptor; the errno on failure.
int read_all(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

using Field = std::optional<std::string> ManagedConfig::*;
struct KeyInfo {
  std::string_view name;
  Field field;
};
// The recognised keys, compared against the ASCII-lower-cased JSON key, each with the
// ManagedConfig member it fills through a pointer-to-member.
constexpr std::array<KeyInfo, 7> kKeys = {{
    {"engine_url", &ManagedConfig::engine_url},
    {"enrolment_token", &ManagedConfig::enrolment_token},
    {"updater_enabled", &ManagedConfig::updater_enabled},
    {"update_url", &ManagedConfig::update_url},
    {"disclosure", &ManagedConfig::disclosure},
    {"on_engine_unreachable", &ManagedConfig::on_engine_unreachable},
    {"triage_setting", &ManagedConfig::triage_setting},
}};

}  // namespace

// Any error without an entry here, such as EIO, maps to "uncategorized error".
std::string_view managed_error_reason(int os_code) {
  switch (os_code) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG:
      return "invalid filename";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case ENOMEM:
      return "out of memory";
    case EINVAL:
      return "invalid input parameter";
    case EBUSY:
      return "resource busy";
    case ESTALE:
      return "stale network file handle";
    case EAGAIN:
      return "operation would block";
    default:
      return "uncategorized error";
  }
}

ManagedConfig unreadable_managed_config(std::string_view path_text, std::string_view reason) {
  ManagedConfig config;
  std::string notice = "managed configuration at ";
  notice += path_text;
  notice += " could not be read (";
  notice += reason;
  notice += "); none of it was applied";
  config.problems.push_back(std::move(notice));
  return config;
}

std::optional<std::string> updater_enabled_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Unsigned numbers above the signed 64-bit maximum are refused: 9223372036854775807 becomes that
  // text, 9223372036854775808 gives nothing. Negative integers take the signed branch;
  // floating-point numbers, null, arrays and objects give nothing.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return std::to_string(n);
  }
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

ManagedConfig parse_managed_keys(std::string_view path, const Json& object) {
  ManagedConfig config;
  // A non-object gives an empty result without a notice; read_managed_file rejects non-objects
  // before calling.
  if (!object.is_object()) return config;
  for (const auto& [name, value] : object.items()) {
    // Keys match in any ASCII case, so "Engine_URL" fills engine_url; when two keys fold to one
    // name, the later one in iteration order overwrites the earlier.
    const std::string lower = text::ascii_lower(name);
    const KeyInfo* key = nullptr;
    for (const KeyInfo& candidate : kKeys) {
      if (candidate.name == lower) key = &candidate;
    }
    if (key == nullptr) {
      // This notice keeps the key as written, while the notices below use the lower-cased name.
      config.problems.push_back("unknown key `" + name + "` in " + std::string(path) + "; ignored");
      continue;
    }
    std::optional<std::string> taken;
    if (key->name == "updater_enabled") {
      taken = updater_enabled_text(value);
    } else if (value.is_string()) {
      taken = value.get<std::string>();
    }
    if (!taken) {
      config.problems.push_back("`" + lower + "` in " + std::string(path) +
                                " has the wrong type; ignored");
      continue;
    }
    // Values are stored trimmed. One that is empty after trimming is ignored, which keeps the
    // struct's rule that present values are never empty.
    std::string_view trimmed = text::trim(*taken);
    if (trimmed.empty()) {
      config.problems.push_back("`" + lower + "` in " + std::string(path) + " is empty; ignored");
      continue;
    }
    config.*(key->field) = std::string(trimmed);
  }
  return config;
}

ManagedConfig read_managed_file(const std::filesystem::path& path, uid_t required_owner) {
  const std::string shown = path_text(path);
  // A path with an embedded NUL would be cut short by c_str(), so it is refused before open.
  if (path_has_nul(path)) return unreadable_managed_config(shown, "invalid input parameter");

  // Non-blocking so that a FIFO at the path without a writer cannot hold the caller at the
  // open; only a regular file is ever read (checked on the open file below).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    int code = errno;
    // An absent file is not a problem: the empty result means the organisation set nothing.
    if (code == ENOENT) return {};
    return unreadable_for_errno(shown, code);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable_for_errno(shown, errno);
  // Owner and write bits are checked before the file type, so a directory or FIFO with the wrong
  // owner is reported by its owner.
  if (st.st_uid != required_owner) return unreadable_managed_config(shown, "not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unreadable_managed_config(shown, "writable by users other than root");
  }
  if (S_ISDIR(st.st_mode)) return unreadable_for_errno(shown, EISDIR);
  if (!S_ISREG(st.st_mode)) return unreadable_for_errno(shown, EINVAL);  // FIFO, socket, device
  std::string content;
  if (int code = read_all(fd.get(), content); code != 0) return unreadable_for_errno(shown, code);

  // Invalid JSON and valid JSON that is not an object share one notice.
  auto parsed = read_json(content);
  if (!parsed.ok() || !parsed->value.is_object()) {
    return unreadable_managed_config(shown, "not a JSON object");
  }
  return parse_managed_keys(shown, parsed->value);
}

ManagedConfig load_managed_config(const std::optional<std::filesystem::path>& root) {
  if (!root) return read_managed_file(kManagedConfigPath, 0);
  const std::filesystem::path file = *root / "etc/quorvel/managed.json";
  struct stat st {};
  // The root is stat'ed with links followed, and its owner becomes the required owner of the file;
  // a root that cannot be stat'ed makes the whole file unreadable.
  if (path_has_nul(*root) || ::stat(root->c_str(), &st) != 0) {
    return unreadable_managed_config(path_text(file), "its root is unreadable");
  }
  return read_managed_file(file, st.st_uid);
}

}  // namespace qvn::config
