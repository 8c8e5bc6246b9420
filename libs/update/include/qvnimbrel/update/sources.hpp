// Where one update check looks: whether it may look at all, the feed addresses in the
// order they are tried, the channel's floor address and the managed-policy request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/config/effective_config.hpp"

namespace qvn::update {

struct UpdatePaths {
  std::filesystem::path update_config;  // update.json
  std::filesystem::path policy;         // policy.json
};

// Both files in the state directory.
UpdatePaths update_paths();

struct ManagedPolicyRequest {
  std::string url;
  std::string api_key;  // sent only in X-API-Key
};

struct UpdatePlan {
  enum class Kind { not_enrolled, disabled_by_organisation, sources };
  Kind kind = Kind::not_enrolled;
  std::vector<std::string> endpoints;  // sources: at least one
  std::optional<std::string> floor_url;
  std::optional<ManagedPolicyRequest> managed_policy;
};

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), so that a channel
// cannot change the path or query of the address it goes into.
std::string percent_encode(std::string_view text);

// The plan for `channel`. `builtin_feed` is the public release feed, the last endpoint
// unless the organisation names its own update address. Pure.
UpdatePlan update_endpoints(const config::EffectiveConfig& settings, std::string_view channel,
                            std::string_view builtin_feed);

// The channel in force (the organisation's pinned channel while fleet, else the user's)
// and the plan for it.
UpdatePlan resolve_update_plan(const UpdatePaths& paths, const config::EffectiveConfig& settings,
                               std::string_view builtin_feed);

}  // namespace qvn::update
