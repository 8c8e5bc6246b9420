// Removal of interception: desktop proxy off, CA out of every NSS database and out of the
// system store, then a fresh check of what is still trusted.
#pragma once

#include <optional>
#include <string>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/intercept/platform.hpp"

namespace qvn::intercept {

// Succeeds when the desktop proxy setting was cleared and no trust is left; otherwise the
// error is one warning text for the caller to show: each setting that could not be
// cleared, what still trusts the CA, and each database or profile that could not be
// checked (with its path, so it is never counted as clean). Nothing is logged.
Result<void> uninstall_interception(const Platform& platform = Platform::current());

// What is left for root after an unprivileged removal: "sudo rm {path} &&
// sudo update-ca-certificates --fresh" for the system-store copy of the CA, or nothing
// when there is no such copy, when this process runs as root (`id -u`), or when
// `sudo -n true` succeeds.
std::optional<std::string> root_removal_step(const Platform& platform = Platform::current());

}  // namespace qvn::intercept
