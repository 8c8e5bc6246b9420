// One update check: the channel's floor and the organisation's policy from the Engine,
// the mode in force, the feed, and what happens to a release that is found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/update/release.hpp"
#include "qvnimbrel/update/signature.hpp"
#include "qvnimbrel/update/sources.hpp"

namespace qvn::update {

// What the checks need from the shell around them.
struct UpdateContext {
  // The update key (152 base64 characters of a minisign public-key file) and the public
  // release feed; the shell passes its built-in values.
  std::string update_key;
  std::string builtin_feed;
  // The managed configuration's root (tests); none: the system's managed file.
  std::optional<std::filesystem::path> managed_root;
  // Sends an event with its payload to every window.
  std::function<Result<void>(const std::string& event, const Json& payload)> emit;
  // The supervisor's successful restarts and its state ("quiet", "retrying", "gave_up"),
  // for the managed-policy request's headers.
  std::function<std::uint32_t()> proxy_restarts;
  std::function<std::string()> supervisor_state;
  // Starts the shell again; returns only when that failed, with the error.
  std::function<Result<void>()> restart;
};

struct UpdateStatus {
  enum class Kind {
    up_to_date,
    available,
    staged,
    disabled,
    disabled_by_organisation,
    not_enrolled,
    failed
  };
  Kind kind = Kind::up_to_date;
  std::string text;  // available, staged: the version; failed: the error's message
};

// The install lock's file: update.lock beside update.json.
std::filesystem::path install_lock_path(const UpdatePaths& paths);

// A feed client for the endpoints of one plan.
struct Updater {
  std::vector<std::string> endpoints;
  std::string cohort_id;
  MinisignKey key;
};

// Fails with "no update source is configured", "update URL {endpoint} is not a URL:
// {reason}", "update URL {endpoint} does not use https" or the key's problem.
Result<Updater> build_updater(const UpdateContext& context,
                              const std::vector<std::string>& endpoints,
                              const std::string& cohort_id);

// The release of the first endpoint that answers: none for 204 or for a release that is
// not newer than this version. When every endpoint failed, each one's cause in the order
// they were tried, joined by "; ".
Result<std::optional<Release>> check_feed(const Updater& updater);

// One check. Never fails: every failure is a status or a log line.
UpdateStatus check_and_install_update(const UpdateContext& context,
                                      const config::EffectiveConfig& settings,
                                      const UpdatePaths& paths, bool manual);

// The settings, the paths and one check.
UpdateStatus run_update_check(const UpdateContext& context, bool manual);

// "Software updates are turned off by your organisation" / "Connect this device to check
// for updates" for the two outcomes that refuse a check; empty for the others.
std::string update_status_text(const UpdateStatus& status);

// The commands: null or the error text; a check that failed is an error with its cause.
// install_update does not return on success when the restart works.
Result<Json> check_now(const UpdateContext& context);
Result<Json> install_update(const UpdateContext& context);

}  // namespace qvn::update
