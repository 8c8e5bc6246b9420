/*
 * Classifies engine URLs as local, cloud or third-party, and chooses the dashboard address to
 * show. It splits text on the first "://" and the following '/' rather than fully parsing URLs.
 * url_origin keeps scheme and authority, is_local_engine compares only the host, and
 * is_cloud_engine compares origins with kCloudEngineUrl. dashboard_url_for prefers a non-blank
 * explicit dashboard URL, then one derived from the engine URL, then the cloud dashboard.
 */
#include "qvnimbrel/config/urls.hpp"

#include "qvnimbrel/base/text.hpp"

namespace qvn::config {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

// The authority of a URL: what follows the first "://" up to the next "/".
std::optional<std::string_view> authority_of(std::string_view url) {
  std::size_t at = url.find(kSchemeSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + kSchemeSeparator.size());
  return rest.substr(0, rest.find('/'));
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  std::size_t at = url.find(kSchemeSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, at);
  // authority_of cannot be nullopt here, because the separator was found above.
  std::string_view authority = *authority_of(url);
  if (scheme.empty() || authority.empty()) return std::nullopt;
  std::string origin(scheme);
  origin += kSchemeSeparator;
  origin += authority;
  return origin;
}

bool is_local_engine(std::string_view url) {
  auto authority = authority_of(url);
  if (!authority) return false;
  std::string_view host;
  // A bracketed host such as "[::1]:8080" gives "::1".
  if (!authority->empty() && authority->front() == '[') {
    std::string_view inside = authority->substr(1);
    host = inside.substr(0, inside.find(']'));
  } else {
    // The host ends at the first ':', so "localhost:3000" matches; an authority with user
    // information, such as "u@localhost", does not.
    host = authority->substr(0, authority->find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool is_cloud_engine(std::string_view url) {
  auto origin = url_origin(url);
  // Scheme and port are part of the comparison, so an http or other-port variant of the cloud
  // address is not cloud.
  return origin && *origin == *url_origin(kCloudEngineUrl);
}

bool is_third_party_engine(std::string_view url) {
  std::size_t at = url.find(kSchemeSeparator);
  if (at != std::string_view::npos) {
    std::string_view rest = url.substr(at + kSchemeSeparator.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return true;
  }
  return !is_cloud_engine(url) && !is_local_engine(url);
}

std::string dashboard_url_for(const Config& config) {
  if (config.dashboard_url) {
    std::string_view explicit_url = text::trim(*config.dashboard_url);
    if (!explicit_url.empty()) {
      std::size_t end = explicit_url.find_last_not_of('/');
      return std::string(end == std::string_view::npos ? std::string_view{}
                                                       : explicit_url.substr(0, end + 1));
    }
  }
  if (config.base_url) {
    const std::string& engine = *config.base_url;
    if (is_local_engine(engine)) return std::string(kLocalDashboardUrl);
    if (!is_cloud_engine(engine)) {
      if (auto origin = url_origin(engine)) {
        // The address is shown and opened: never carry the Engine's user information.
        std::size_t scheme_end = origin->find(kSchemeSeparator) + kSchemeSeparator.size();
        std::string_view authority = std::string_view(*origin).substr(scheme_end);
        std::size_t at = authority.substr(0, authority.find_first_of("?#")).rfind('@');
        if (at != std::string_view::npos) origin->erase(scheme_end, at + 1);
        if (origin->size() > scheme_end) return *origin;
      }
    }
  }
  return std::string(kCloudDashboardUrl);
}

}  // namespace qvn::config
