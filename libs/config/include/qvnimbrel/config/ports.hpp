// The OS user id of this process and the loopback ports derived from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::config {

// All three on 127.0.0.1. With n = uid % 4000: proxy 20000+3n, pac +1, extension +2.
struct AgentPorts {
  std::uint16_t proxy = 0;
  std::uint16_t pac = 0;
  std::uint16_t extension = 0;

  bool operator==(const AgentPorts&) const = default;
};

// Computed once per process (thread-safe): query_process_uid(), else user_name_hash().
std::uint32_t current_uid();

// The owner of `proc_self` (following links), else the output of `<id_command> -u`
// run without a shell; nothing when neither works. The parameters are test seams.
std::optional<std::uint32_t> query_process_uid(
    const std::filesystem::path& proc_self = "/proc/self", const std::string& id_command = "id");

// Parses the output of `id -u`: lossy UTF-8, trimmed, digits with one optional "+".
std::optional<std::uint32_t> parse_uid_output(std::string_view output);

// 32-bit FNV-1a of the first of USER, USERNAME, LOGNAME that is set and valid UTF-8.
std::uint32_t user_name_hash();
std::uint32_t fnv1a_32(std::string_view bytes);

AgentPorts agent_ports(std::uint32_t uid);

// "http://127.0.0.1:<pac>/u/<uid>/proxy.pac"
std::string pac_url(std::uint32_t uid);

}  // namespace qvn::config
