/*
 * Tests build_shell_config's fixed identity, window geometry and window flags, and its updater
 * object, and also parse_semantic_version and restart_argv. A small base64 decoder lets the test
 * unpack the updater's public key twice: first the key file, then the key line inside it.
 */
#include "qvnimbrel/desktop/shell_config.hpp"

#include <gtest/gtest.h>

namespace qvn::desktop {
namespace {

// Plain base64 decoding: each character shifts 6 bits into value, and whenever 8 or more bits are
// pending the top 8 come out as a byte. It stops at the first '=' and returns "<invalid>" for any
// character outside the alphabet, a newline included. Example: for "TWE", after T and W there are
// 12 bits, so 'M' comes out with 4 bits left; E brings that to 10, 'a' comes out, and 2 bits stay
// unused.
std::string decode_base64(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) return "<invalid>";
    value = value << 6 | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(value >> bits & 0xff);
    }
  }
  return out;
}

TEST(ShellConfig, WindowAndIdentity) {
  ShellConfig config = build_shell_config();
  EXPECT_EQ(config.product_name, "Quorvel Nimbrel");
  EXPECT_EQ(config.version, "0.8.2");
  EXPECT_EQ(config.semantic_version, (SemanticVersion{0, 8, 2}));
  EXPECT_EQ(config.identifier, "com.quorvel.Nimbrel");
  EXPECT_EQ(config.package_name, "qvnimbrel-shell");
  EXPECT_TRUE(config.authors.empty());
  EXPECT_EQ(config.companion_program, "binaries/qvnimbrel");
  const WindowConfig& w = config.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Quorvel");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(900, 640));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(860, 560));
  EXPECT_TRUE(w.centred && w.transparent && w.decorated && w.resizable && w.closable);
  EXPECT_FALSE(w.visible_at_start || w.maximized || w.fullscreen || w.always_on_top ||
               w.on_all_workspaces || w.skip_taskbar);
}

TEST(ShellConfig, UpdaterHasTheFeedAndTheKeyOnly) {
  ShellConfig config = build_shell_config();
  // The updater object holds exactly two keys: an endpoints array with only the built-in feed URL,
  // and the public key.
  ASSERT_TRUE(config.updater.is_object());
  EXPECT_EQ(config.updater.size(), 2u);
  ASSERT_TRUE(config.updater["endpoints"].is_array());
  ASSERT_EQ(config.updater["endpoints"].size(), 1u);
  EXPECT_EQ(config.updater["endpoints"][0], std::string(builtin_update_feed_url()));
  const std::string pubkey = config.updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  // The pubkey value is the base64 of the whole key file, which must equal the built-in one.
  const std::string file = decode_base64(pubkey);
  EXPECT_EQ(file, builtin_update_pubkey_file());
  const auto first_end = file.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key", 0), 0u);
  // The key line is everything after the first newline; a trailing newline is dropped because the
  // decoder rejects it.
  std::string key_line = file.substr(first_end + 1);
  if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  const std::string key = decode_base64(key_line);
  // A minisign public key is a 2-byte "Ed" algorithm tag, an 8-byte key id and a 32-byte Ed25519
  // key, 42 bytes in all.
  EXPECT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(ShellConfig, SemanticVersions) {
  EXPECT_EQ(*parse_semantic_version("10.0.3"), (SemanticVersion{10, 0, 3}));
  // Rejected: an empty string, too few or too many parts, a leading zero, non-digits, a sign, and
  // an empty part.
  for (const char* bad : {"", "0.8", "0.8.2.1", "0.08.2", "a.b.c", "0.8.-2", "0..2"}) {
    EXPECT_FALSE(parse_semantic_version(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qvn::desktop

#include "qvnimbrel/desktop/restart.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::desktop {
namespace {

TEST(Restart, StartsThisProgramsOwnAppImageElseTheExecutable) {
  ::qvn::testing::TempDir tmp;
  const auto image = std::filesystem::canonical(tmp.path()) / "Quorvel.AppImage";
  ::qvn::testing::write_bytes(image, "image");
  // The directory of the running test binary, passed as APPDIR so that an AppImage counts as this
  // program's own.
  const std::string here = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  const std::string exe = "/opt/q/qvnimbrel-shell";
  const std::vector<std::string> args{"--flag", "x"};
  // Without APPIMAGE the argv is the executable followed by the arguments.
  EXPECT_EQ(restart_argv({}, exe, args), (std::vector<std::string>{exe, "--flag", "x"}));
  // An empty APPIMAGE falls back to the executable, even with this program's APPDIR.
  EXPECT_EQ(restart_argv({"APPIMAGE=", "APPDIR=" + here}, exe, {}),
            (std::vector<std::string>{exe}));
  // Another AppImage program's values, inherited from the terminal it opened.
  EXPECT_EQ(
      restart_argv({"APPIMAGE=" + image.string(), "APPDIR=" + tmp.path().string()}, exe, args),
      (std::vector<std::string>{exe, "--flag", "x"}));
  // With APPDIR equal to this binary's directory, the AppImage path takes the executable's place
  // in the argv.
  EXPECT_EQ(restart_argv({"APPIMAGE=" + image.string(), "APPDIR=" + here}, exe, args),
            (std::vector<std::string>{image.string(), "--flag", "x"}));
}

}  // namespace
}  // namespace qvn::desktop
