// A throwaway desktop for the tests: a temporary HOME, a directory of links to the real
// tools a test allows, a directory of stub scripts in front of it, and a Platform whose
// environment holds only these (so a tool left out is really missing).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "qvnimbrel/intercept/platform.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::intercept::testing {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  // The recorded invocations of every stub made with record(), one line each:
  // "name [arg1] [arg2] ..." (an empty argument shows as "[]").
  std::vector<std::string> calls() const;
  // Only the invocations of `name`.
  std::vector<std::string> calls(const std::string& name) const;

  // Links the real program (found on this process's PATH) into the tools directory.
  // False when the program is not installed here.
  bool allow(const std::string& program);
  void allow_all(std::initializer_list<const char*> programs);
  // A stub script with `body` (sh) that first records its arguments.
  void stub(const std::string& name, const std::string& body);
  // A stub that records and then runs the real program with the same arguments.
  void record(const std::string& name);

  // The test's Platform: uid 1000, HOME, PATH=stubs:tools, GSETTINGS_BACKEND=keyfile,
  // os-release and system-store file inside the sandbox.
  Platform platform;
  void set_env(const std::string& name, const std::string& value);
  void unset_env(const std::string& name);

  // A file under the root with `text` (parents created); returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& text);
  // The test CA certificate fixture copied into the sandbox.
  std::filesystem::path ca_cert() const { return root_ / "ca.pem"; }
  // A stand-in for its key file, mode 0600.
  std::filesystem::path ca_key() const { return root_ / "ca-key.pem"; }

 private:
  std::filesystem::path root_, home_, tools_, stubs_, log_;
};

}  // namespace qvn::intercept::testing
