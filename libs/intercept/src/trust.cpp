#include "qvnimbrel/intercept/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "home_paths.hpp"
#include "presence.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/owned_path.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/intercept/coverage.hpp"
#include "qvnimbrel/intercept/tools.hpp"

namespace qvn::intercept {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogModule = "qvnimbrel_intercept::linux";
// More than any CA certificate file holds.
constexpr std::size_t kMaxCertificateBytes = 1 << 20;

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

// Opens one of the CA's files where it and every folder above it are root's alone (or this
// process's user's, for whom `id -u` said root), never through a link.
Result<qvn::OwnedEntry> open_root_only(const fs::path& path, bool secret) {
  std::error_code ec;
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return Error(path.parent_path().string() + ": " + qvn::os_error_text(ec.value()));
  const fs::path real = folder / path.filename();
  auto held = qvn::open_owned_path(real, ::geteuid(), O_RDONLY | O_NONBLOCK);
  if (!held) return held.error();
  if (!S_ISREG(held->st.st_mode)) return Error(real.string() + " is not a regular file");
  if (held->st.st_uid != ::geteuid()) {
    return Error(real.string() + " belongs to uid " + std::to_string(held->st.st_uid));
  }
  if (secret && (held->st.st_mode & 077) != 0) {
    return Error(real.string() + " can be read by other users");
  }
  return held;
}

// The CA certificate's text, read from a file that is root's alone next to a key file that
// is root's alone; the error says which file or folder someone else could read or change.
Result<std::string> root_only_certificate(const InterceptTargets& targets) {
  if (targets.ca_key.empty()) return Error("the CA key file is not known");
  if (auto key = open_root_only(targets.ca_key, true); !key) return key.error();
  auto cert = open_root_only(targets.ca_cert, false);
  if (!cert) return cert.error();
  std::string pem;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(cert->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return Error("read " + targets.ca_cert.string() + ": " + qvn::os_error_text(err), err);
    }
    if (n == 0) return pem;
    if (pem.size() + static_cast<std::size_t>(n) > kMaxCertificateBytes) {
      return Error("the file is not a PEM certificate");
    }
    pem.append(buf, static_cast<std::size_t>(n));
  }
}

// Replaces `to` with `pem` in one atomic step. The system store is read by root, so the copy
// is always 0644 whatever the source's mode: never writable by others, never seen half
// written.
Result<void> copy_ca_file(const std::string& pem, const fs::path& to) {
  if (!is_certificate_pem(pem)) return Error("the file is not a PEM certificate");
  return qvn::write_file_atomic(to, pem, 0644);
}

}  // namespace

bool has_certutil(const Platform& platform) {
  return tool_starts("certutil", {"-H"}, platform);
}

Result<InterceptionChanges> enable_interception(const InterceptTargets& targets,
                                                const Platform& platform) {
  // Another user's HOME is left as it is: nothing in it may lead this process out of it.
  if (auto own = home_is_own(platform); !own) return own.error();
  InterceptionChanges changes;
  // What may have to be put back is read whole before the first change, or nothing changes.
  auto before = snapshot_desktop_proxy(platform);
  if (!before) {
    return Error(
        "nothing was changed, since the desktop proxy setting could not be read to be put back "
        "if a later step failed: " +
        before.error().message);
  }
  changes.desktop = std::move(*before);
  // A failed step leaves nothing of this call behind: no desktop proxy pointing at a PAC
  // script that no proxy will serve, no CA trusted for a proxy that never ran.
  auto fail = [&](Error error) -> Error {
    if (auto undone = undo_interception(changes, platform); !undone) {
      error.message =
          std::string(qvn::text::trim_end(error.message)) + " (" + undone.error().message + ")";
    }
    return error;
  };
  if (auto proxy = set_desktop_proxy(targets, platform); !proxy) return fail(proxy.error());

  // No CA yet, nothing to trust; a CA that cannot be looked at is not taken for none.
  if (const Presence ca = look_for(targets.ca_cert); ca.unknown()) {
    return fail(Error("the CA certificate " + ca.unknown_text(targets.ca_cert), ca.error));
  } else if (!ca.present) {
    return changes;
  }

  if (!has_certutil(platform)) {
    auto text = qvn::read_file(platform.os_release);
    NssToolsHint hint = nss_tools_hint(text ? std::string_view(*text) : std::string_view());
    return fail(Error(
        "NSS certutil not found, so browser CA trust is not configured. Install " + hint.package +
        " and turn protection on again \u2014 no reinstall needed:\n    " + hint.command));
  }

  auto home = platform.home();
  if (!home) return fail(Error("HOME not set; cannot locate user NSS DB"));

  fs::path db_dir = *home / ".pki" / "nssdb";
  std::error_code ec;
  fs::create_directories(db_dir, ec);  // a failure shows up in the certutil runs below
  std::string db = "sql:" + db_dir.string();
  // A database that cannot be looked at is not a fresh one: made anew, or its CA entry taken
  // for this call's own and removed on undo, it would lose what the user had in it.
  const Presence existing = look_for(db_dir / "cert9.db");
  if (existing.unknown()) {
    return fail(
        Error("the user NSS DB " + existing.unknown_text(db_dir / "cert9.db"), existing.error));
  }
  const bool fresh = !existing.present;
  if (fresh) {
    (void)run_tool("certutil", {"-d", db, "-N", "--empty-password"}, platform);
  }
  const bool had = !fresh && nss_lists_ca(db, platform).value_or(false);
  ToolOutput added = run_tool("certutil", add_ca_args(db, targets.ca_cert), platform);
  if (!added.success) {
    // One ended half way may have added the CA, which the undo then takes out.
    if (added.stopped && !had) changes.nss_added.push_back(db);
    return fail(Error("certutil -A (user NSS DB) failed: " + added.failure_text()));
  }
  if (!had) changes.nss_added.push_back(db);

  FirefoxDatabases firefox = find_firefox_databases(platform);
  for (const UnusableNssPath& refused : firefox.unusable) {
    qvn::log::warn(kLogModule, "a Firefox profile could not be read: " + refused.reason,
                   {{"db", refused.path}});
  }
  for (const std::string& profile : firefox.databases) {
    const bool listed = nss_lists_ca(profile, platform).value_or(false);
    ToolOutput out = run_tool("certutil", add_ca_args(profile, targets.ca_cert), platform);
    if (!out.success) {
      qvn::log::warn(kLogModule, "certutil -A failed for a Firefox profile: " + out.failure_text(),
                     {{"db", profile}});
      if (out.stopped && !listed) changes.nss_added.push_back(profile);
    } else if (!listed) {
      changes.nss_added.push_back(profile);
    }
  }

  if (runs_as_root(platform)) {
    // Every program that trusts the system store would trust a CA whose key another user
    // can read or replace: only a CA whose files are root's alone goes there.
    auto pem = root_only_certificate(targets);
    if (!pem) {
      changes.system_store_refused = pem.error().message;
      return changes;
    }
    const fs::path& dest = platform.system_store_file;
    auto before = qvn::read_file(dest);
    // What the store held must be known to be put back: a copy that cannot be read is not
    // taken for none, which an undo would delete.
    if (!before && !is_absent(before.error().os_code)) {
      return fail(Error(
          "could not read " + dest.string() + " before replacing it: " + before.error().message,
          before.error().os_code));
    }
    if (auto copied = copy_ca_file(*pem, dest); !copied) {
      const Error& e = copied.error();
      std::string reason = e.os_code != 0 ? qvn::os_error_text(e.os_code) : e.message;
      return fail(Error("copy CA to " + dest.string() + " failed: " + reason, e.os_code));
    }
    auto now = qvn::read_file(dest);
    if (!before || !now || *before != *now) {
      changes.system_store_written = true;
      if (before) changes.system_store_before = std::move(*before);
    }
    ToolOutput update = run_tool("update-ca-certificates", {}, platform);
    if (!update.success)
      return fail(Error("update-ca-certificates failed: " + update.failure_text()));
  }
  return changes;
}

Result<void> undo_interception(const InterceptionChanges& changes, const Platform& platform) {
  if (platform.interruption) platform.interruption->undoing();
  std::vector<std::string> failed;
  if (auto restored = restore_desktop_proxy(changes.desktop, platform); !restored) {
    failed.push_back(restored.error().message);
  }
  for (const std::string& db : changes.nss_added) {
    ToolOutput out = run_tool("certutil", {"-d", db, "-D", "-n", kCaNickname}, platform);
    if (!out.success) {
      failed.push_back("the CA is still trusted in " + db +
                       ": certutil -D failed: " + out.failure_text());
    }
  }
  if (changes.system_store_written) {
    const fs::path& dest = platform.system_store_file;
    Result<void> put_back = ok();
    if (changes.system_store_before) {
      put_back = qvn::write_file_atomic(dest, *changes.system_store_before, 0644);
    } else if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
      put_back = Error::last_os();
    }
    if (!put_back) {
      failed.push_back("could not put back " + dest.string() + ": " + put_back.error().message);
    } else if (ToolOutput update = run_tool("update-ca-certificates", {"--fresh"}, platform);
               !update.success) {
      failed.push_back("update-ca-certificates --fresh failed: " + update.failure_text());
    }
  }
  if (failed.empty()) return ok();
  std::string text = "not undone: ";
  for (std::size_t i = 0; i < failed.size(); ++i) text += (i ? "; " : "") + failed[i];
  return Error(std::move(text));
}

}  // namespace qvn::intercept
