#include "qvnimbrel/intercept/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvnimbrel/intercept/coverage.hpp"
#include "qvnimbrel/intercept/desktop.hpp"
#include "qvnimbrel/intercept/tools.hpp"
#include "qvnimbrel/intercept/trust.hpp"

namespace qvn::intercept {
namespace {

bool file_present(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void remove_from_nss(const Platform& platform) {
  auto remove = [&](const std::string& db) {
    (void)run_tool("certutil", {"-d", db, "-D", "-n", kCaNickname}, platform);
  };
  if (auto user = user_nss_db(platform)) remove(*user);
  for (const std::string& profile : firefox_profiles(platform)) remove(profile);
}

void remove_from_system_store(const Platform& platform) {
  const std::string file = platform.system_store_file.string();
  if (runs_as_root(platform)) {
    (void)::unlink(file.c_str());
    (void)run_tool("update-ca-certificates", {"--fresh"}, platform);
    return;
  }
  if (run_tool("sudo", {"-n", "rm", "-f", file}, platform).success) {
    (void)run_tool("sudo", {"-n", "update-ca-certificates", "--fresh"}, platform);
  }
}

}  // namespace

Result<void> uninstall_interception(const Platform& platform) {
  std::vector<std::string> problems;
  if (auto cleared = clear_pac(platform); !cleared) problems.push_back(cleared.error().message);
  if (has_certutil(platform)) remove_from_nss(platform);
  if (file_present(platform.system_store_file)) remove_from_system_store(platform);

  const std::string file = platform.system_store_file.string();
  const bool nss_left = nss_ca_left(platform);
  const bool file_left = file_present(platform.system_store_file);
  if (file_left && !runs_as_root(platform)) {
    problems.push_back(
        "the interception CA is STILL TRUSTED system-wide after uninstall. Removing it from "
        "the system store needs root \u2014 run: sudo rm " +
        file + " && sudo update-ca-certificates --fresh");
  } else if (nss_left || file_left) {
    problems.push_back(std::string("the interception CA is STILL TRUSTED after uninstall. Remove "
                                   "it by hand before trusting this machine again: certutil -d "
                                   "sql:$HOME/.pki/nssdb -D -n ") +
                       kCaNickname + ", and check " + file + " is gone.");
  }
  if (problems.empty()) return ok();
  std::string text;
  for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return Error(std::move(text));
}

std::optional<std::string> root_removal_step(const Platform& platform) {
  struct stat st {};
  if (::stat(platform.system_store_file.c_str(), &st) != 0) return std::nullopt;
  if (runs_as_root(platform)) return std::nullopt;
  if (run_tool("sudo", {"-n", "true"}, platform).success) return std::nullopt;
  const std::string path = platform.system_store_file.string();
  return "sudo rm " + path + " && sudo update-ca-certificates --fresh";
}

}  // namespace qvn::intercept
