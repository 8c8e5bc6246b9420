// Fuzzes the readers of settings files that people edit by hand. The first byte chooses
// the file: 0 the managed configuration, 1 config.json, 2 tools.json; the rest is its
// content, written to a private temporary directory and read back through the real
// readers. Readers never fail; what they accept writes back and reads back the same.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/managed_config.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/config/tools_config.hpp"

namespace {

using namespace qvn::config;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "config_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Creates one private directory per process with mkdtemp, on the first call only, and aborts if
// that fails. Every input overwrites the same three file names inside it.
const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qvn-config-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Truncates and writes the bytes unchanged, and aborts if the stream fails, so a failed write is
// never blamed on a reader.
void put(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) std::abort();
}

// An absent value passes. A present one must be non-empty and already trimmed at both ends.
void check_value(const std::optional<std::string>& value, std::string_view content) {
  if (!value) return;
  if (value->empty()) fail("managed value is empty", content);
  if (qvn::text::trim(*value) != *value) fail("managed value has white space at an end", content);
}

void managed(std::string_view content) {
  const auto file = work_dir() / "managed.json";
  put(file, content);
  ::chmod(file.c_str(), 0644);
  const ManagedConfig config = read_managed_file(file, ::geteuid());
  // Each problem the reader reports must carry some text.
  for (const std::string& problem : config.problems) {
    if (problem.empty()) fail("empty managed notice", content);
  }
  // Runs all seven optional settings through the same emptiness and trimming check.
  for (const auto* value :
       {&config.engine_url, &config.enrolment_token, &config.updater_enabled, &config.update_url,
        &config.disclosure, &config.on_engine_unreachable, &config.triage_setting}) {
    check_value(*value, content);
  }
}

void saved(std::string_view content) {
  const auto file = work_dir() / "config.json";
  put(file, content);
  // load_config returns a Config for any content. Whatever it yields must serialise, and reading
  // that output back must compare equal to the first load.
  const Config config = load_config(file);
  auto bytes = config_to_json(config);
  if (!bytes) fail("a loaded config does not write", content);
  put(file, *bytes);
  if (!(load_config(file) == config)) fail("config changed in a write and read", *bytes);
}

void tools(std::string_view content) {
  const auto file = work_dir() / "tools.json";
  put(file, content);
  const ToolsConfigLoad load = load_tools_config(file);
  // The file was just written, so it must never read as missing. Every other kind except loaded
  // ends the check here.
  if (load.kind == ToolsConfigLoad::Kind::missing)
    fail("an existing file read as missing", content);
  if (load.kind != ToolsConfigLoad::Kind::loaded) return;
  auto bytes = tools_config_to_json(load.config);
  if (!bytes) fail("a loaded tools list does not write", content);
  put(file, *bytes);
  // The rewritten list must load again as loaded and equal the first list.
  const ToolsConfigLoad again = load_tools_config(file);
  if (again.kind != ToolsConfigLoad::Kind::loaded || !(again.config == load.config)) {
    fail("tools list changed in a write and read", *bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  // Byte 3 or 6 picks the managed file, 4 picks config.json, and 5 picks tools.json.
  switch (data[0] % 3) {
    case 0:
      managed(content);
      break;
    case 1:
      saved(content);
      break;
    default:
      tools(content);
      break;
  }
  return 0;
}
