// The bodies of the subcommands. Each prints its own lines; errors come back as values
// for the dispatcher to print as "error: {message}" with exit status 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli_grammar.hpp"
#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/config/effective_config.hpp"

namespace qvn::cli {

inline constexpr const char* kNoApiKey =
    "no API key: run `qvnimbrel login --api-key <key>`, pass --api-key, or set QUORVEL_API_KEY";

// Said once by a proxy whose listen address is not a loopback address.
inline constexpr const char* kOnlyOwnProcessesServed =
    "only this user's own processes on this machine are served: connections from other "
    "machines and from other users are closed unread, whatever the listen address";

// The settings of this run with the command-line overrides; prints the managed-URL note.
config::EffectiveConfig cli_engine_settings(const std::optional<std::string>& base_url,
                                            const std::optional<std::string>& api_key);
// Drops the saved API key, the other saved settings kept, unless config.json holds a key other
// than `revoked_key`: that one was never revoked and still works, so it stays (false).
Result<bool> remove_saved_api_key(std::string_view revoked_key);

int proxy_subcommand(const CliArgs& args);
int login_command(const CliArgs& args);
void status_command(std::uint16_t proxy_port);
void ports_command();
Result<void> start_command(const std::optional<SocketAddress>& listen, bool proxy_only);
int stop_command();
int uninstall_command(bool keep_data);
Result<void> test_browser_command(const std::string& url);
Result<void> demo_command(const std::string& url);
int disconnect_command(bool force);

}  // namespace qvn::cli
