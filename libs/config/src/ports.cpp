/*
 * Derives a per-user number, and from it the local ports and PAC address. The uid is the owner of
 * a /proc/self path if stat succeeds; otherwise the output of running an id command with -u;
 * otherwise an FNV-1a hash of the first user-name variable that is valid UTF-8. current_uid works
 * this out once per process and caches it, and agent_ports maps any uid to three consecutive
 * ports.
 */
#include "qvnimbrel/config/ports.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::config {

std::optional<std::uint32_t> parse_uid_output(std::string_view output) {
  const std::string decoded = text::utf8_lossy(output);
  std::string_view digits = text::trim(decoded);
  // One leading '+' is allowed, so " +7 " gives 7, but "++1" is rejected.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // The digit scan rejects '-', inner spaces and letters ("-1", "1 2", "12a") before from_chars
  // runs.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Values above 4294967295, such as "4294967296", fail with result_out_of_range here.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> query_process_uid(const std::filesystem::path& proc_self,
                                               const std::string& id_command) {
  struct stat st {};
  if (::stat(proc_self.c_str(), &st) == 0) return static_cast<std::uint32_t>(st.st_uid);

  ProcessSpec spec;
  spec.argv = {id_command, "-u"};
  spec.env = current_environment();
  spec.timeout = std::chrono::milliseconds(10000);
  auto run = run_process(spec);
  // A launch failure, a timeout after 10 seconds or a nonzero exit all give nullopt, even if
  // digits were printed.
  if (!run.ok() || !run->success()) return std::nullopt;
  return parse_uid_output(run->out);
}

std::uint32_t fnv1a_32(std::string_view bytes) {
  // These are the standard 32-bit FNV-1a offset basis and prime.
  std::uint32_t hash = 0x811c9dc5u;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

std::uint32_t user_name_hash() {
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    const char* value = std::getenv(name);
    // An empty value is valid UTF-8 and is taken, giving the offset basis 2166136261.
    if (value != nullptr && text::is_valid_utf8(value)) return fnv1a_32(value);
  }
  return fnv1a_32("");
}

std::uint32_t current_uid() {
  // A function-local static is initialised once and thread-safely, so every caller sees the same
  // value.
  static const std::uint32_t uid = [] {
    if (auto queried = query_process_uid()) return *queried;
    return user_name_hash();
  }();
  return uid;
}

AgentPorts agent_ports(std::uint32_t uid) {
  // For uid 1000, 1000 % 4000 = 1000 and the base is 23000. The largest base is 31997, so base + 2
  // still fits in 16 bits, and uids 4000 apart share ports.
  const auto base = static_cast<std::uint16_t>(20000 + 3 * (uid % 4000));
  return AgentPorts{base, static_cast<std::uint16_t>(base + 1),
                    static_cast<std::uint16_t>(base + 2)};
}

std::string pac_url(std::uint32_t uid) {
  return "http://127.0.0.1:" + std::to_string(agent_ports(uid).pac) + "/u/" + std::to_string(uid) +
         "/proxy.pac";
}

}  // namespace qvn::config
