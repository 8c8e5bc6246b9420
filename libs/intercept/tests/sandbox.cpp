#include "sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qvnimbrel/base/process.hpp"

namespace qvn::intercept::testing {
namespace fs = std::filesystem;

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "qvn-intercept-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  home_ = root_ / "home";
  tools_ = root_ / "tools";
  stubs_ = root_ / "stubs";
  log_ = root_ / "calls.log";
  fs::create_directories(home_);
  fs::create_directories(tools_);
  fs::create_directories(stubs_);
  fs::copy_file(fs::path(QVN_SOURCE_DIR) / "libs/intercept/tests/fixtures/test-ca.pem", ca_cert());
  // The key file only has to be there, private: nothing here signs with it.
  write(ca_key().filename(), "-----BEGIN PRIVATE KEY-----\nstand-in\n-----END PRIVATE KEY-----\n");
  fs::permissions(ca_key(), fs::perms(0600));

  platform.uid = 1000;
  platform.env = {"HOME=" + home_.string(), "PATH=" + stubs_.string() + ":" + tools_.string(),
                  "GSETTINGS_BACKEND=keyfile", "LANG=C.UTF-8"};
  platform.os_release = root_ / "os-release";
  platform.system_store_file = root_ / "store" / "quorvel-nimbrel.crt";
  fs::create_directories(root_ / "store");
  // Never the machine's own identity: root-ness is what each test says it is.
  stub("id", "echo 1000");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Sandbox::set_env(const std::string& name, const std::string& value) {
  platform.env = qvn::env_set(platform.env, name, value);
}

void Sandbox::unset_env(const std::string& name) {
  platform.env = qvn::env_unset(platform.env, name);
}

bool Sandbox::allow(const std::string& program) {
  const char* path = std::getenv("PATH");
  auto exe = qvn::find_executable(program, path ? path : "/usr/bin:/bin");
  if (!exe) return false;
  std::error_code ec;
  fs::create_symlink(*exe, tools_ / program, ec);
  return !ec;
}

void Sandbox::allow_all(std::initializer_list<const char*> programs) {
  for (const char* p : programs) {
    if (!allow(p)) throw std::runtime_error(std::string("tool not installed: ") + p);
  }
}

void Sandbox::stub(const std::string& name, const std::string& body) {
  fs::path file = stubs_ / name;
  std::ofstream out(file);
  out << "#!/bin/sh\n"
      << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
      << "printf '\\n'; } >> '" << log_.string() << "'\n"
      << body << "\n";
  out.close();
  ::chmod(file.c_str(), 0755);
}

void Sandbox::record(const std::string& name) {
  const char* path = std::getenv("PATH");
  auto exe = qvn::find_executable(name, path ? path : "/usr/bin:/bin");
  if (!exe) throw std::runtime_error("tool not installed: " + name);
  stub(name, "exec '" + *exe + "' \"$@\"");
}

std::vector<std::string> Sandbox::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(qvn::testing::read_bytes(log_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Sandbox::calls(const std::string& name) const {
  std::vector<std::string> matching;
  for (const std::string& line : calls()) {
    if (line == name || line.starts_with(name + " ")) matching.push_back(line);
  }
  return matching;
}

fs::path Sandbox::write(const fs::path& relative, const std::string& text) {
  fs::path file = root_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  return file;
}

}  // namespace qvn::intercept::testing
