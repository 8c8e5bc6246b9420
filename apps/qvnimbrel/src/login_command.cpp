// `qvnimbrel login`: save the Engine credentials to config.json.
#include <string>

#include "commands.hpp"
#include "console.hpp"
#include "qvnimbrel/config/managed_config.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/config/urls.hpp"
#include "qvnimbrel/fleet/enrol.hpp"

namespace qvn::cli {

// Returns 2 when no key was given at all, 1 when the key is unusable or saving fails, and 0 after
// saving. --api-key wins over the environment override.
int login_command(const CliArgs& args) {
  std::optional<std::string> key =
      args.api_key ? args.api_key : config::read_env_overrides().api_key;
  if (!key) {
    err_line(
        "no API key: pass --api-key, or set QUORVEL_API_KEY (preferred — an argument is readable "
        "by every local account via `ps`)");
    return 2;
  }
  // The rule of enrolment: a key that cannot be sent could neither be used nor revoked.
  if (!fleet::is_sendable_device_key(*key)) {
    error_line(
        "the API key is not usable: it must be 1 to 4096 bytes with no control characters "
        "(a line break, say); nothing was saved");
    return 1;
  }
  // Engine URL, in order: --base-url, then the local Engine for --local, then the cloud Engine.
  std::string url;
  if (args.base_url)
    url = *args.base_url;
  else if (args.local)
    url = "http://localhost:8080/api/v1";
  else
    url = std::string(config::kCloudEngineUrl);

  // Dashboard, in order: --dashboard-url, then the local dashboard when the Engine is local, then
  // the cloud dashboard for the cloud Engine. A self-hosted Engine gets the origin url_origin
  // finds in its URL. The cloud dashboard is used when no origin can be found.
  std::string dashboard;
  if (args.dashboard_url)
    dashboard = *args.dashboard_url;
  else if (args.local || config::is_local_engine(url))
    dashboard = "http://localhost:3001";
  else if (config::is_cloud_engine(url))
    dashboard = std::string(config::kCloudDashboardUrl);
  else if (auto origin = config::url_origin(url))
    dashboard = *origin;
  else
    dashboard = std::string(config::kCloudDashboardUrl);

  const auto path = config::state_dir() / "config.json";
  if (auto saved = config::save_config(path, config::Config{url, *key, dashboard}); !saved) {
    error_line(saved.error().message);
    return 1;
  }
  out_line("Saved credentials to " + path.string() + " (base_url: " + url +
           ", dashboard: " + dashboard + ")");
  // The note is printed only when managed configuration sets an Engine URL that differs from the
  // one just saved.
  if (auto managed = config::load_managed_config().engine_url; managed && *managed != url) {
    note("your organisation's managed configuration sets the Engine URL to " + *managed +
         "; the saved base_url is not used while it does");
  }
  return 0;
}

}  // namespace qvn::cli
