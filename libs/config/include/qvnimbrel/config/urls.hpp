// Built-in service addresses and the string-based URL helpers of the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/config/saved_config.hpp"

namespace qvn::config {

// The built-in cloud Engine (its origin identifies the cloud Engine) and dashboard.
inline constexpr std::string_view kCloudEngineUrl = "https://engine.quorvel.com/api/v1";
inline constexpr std::string_view kCloudDashboardUrl = "https://dashboard.quorvel.com";
// The dashboard of a local development Engine.
inline constexpr std::string_view kLocalDashboardUrl = "http://localhost:3001";

// Scheme, "://" and authority; nothing without "://" or with an empty scheme or authority.
std::optional<std::string> url_origin(std::string_view url);

// The host is exactly "localhost", "127.0.0.1" or "[::1]" (case-sensitive).
bool is_local_engine(std::string_view url);
// Same origin as kCloudEngineUrl.
bool is_cloud_engine(std::string_view url);
// User information in the authority, or neither cloud nor local (no "://" included).
bool is_third_party_engine(std::string_view url);

// The dashboard address for a Config whose base_url is the Engine address and whose
// dashboard_url is an explicit dashboard address (api_key is not read):
//   an explicit address that is not blank, trimmed and without trailing slashes;
//   else for a local Engine kLocalDashboardUrl; for another non-cloud Engine its
//   origin without any "user:password@"; else kCloudDashboardUrl.
std::string dashboard_url_for(const Config& config);

}  // namespace qvn::config
