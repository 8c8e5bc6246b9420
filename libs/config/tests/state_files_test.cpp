// Paths of the state directory, config.json, protection.json and tools.json.
#include <gtest/gtest.h>

#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::config {
namespace {

using qvn::testing::mode_of;
using qvn::testing::read_bytes;
using qvn::testing::ScopedEnv;
using qvn::testing::ScopedUmask;
using qvn::testing::TempDir;
using qvn::testing::write_bytes;

// state_dir() is HOME joined with ".quorvel". With HOME unset or empty it is the relative path
// ".quorvel". A trailing slash in HOME is not doubled, and the CA paths under ".mitmproxy" follow
// the same rule.
TEST(StateDir, FollowsHome) {
  ScopedEnv env;
  env.unset("HOME");
  EXPECT_EQ(state_dir(), ".quorvel");
  EXPECT_EQ(ca_cert_path(), ".mitmproxy/mitmproxy-ca-cert.pem");
  env.set("HOME", "");
  EXPECT_EQ(state_dir(), ".quorvel");
  EXPECT_EQ(ca_key_path(), ".mitmproxy/mitmproxy-ca.pem");
  env.set("HOME", "/");
  EXPECT_EQ(state_dir(), "/.quorvel");
  env.set("HOME", "/h/");
  EXPECT_EQ(state_dir(), "/h/.quorvel");
  EXPECT_EQ(config_path(), "/h/.quorvel/config.json");
  EXPECT_EQ(events_db_path(), "/h/.quorvel/events.db");
  env.set("HOME", "/h\xff");  // raw bytes, not decoded
  // native() compares raw bytes, because the path is not valid UTF-8.
  EXPECT_EQ(state_dir().native(), "/h\xff/.quorvel");
}

// One row of the load_config table: a label for failure output, the file bytes, and the Config
// expected back.
struct LoadCase {
  const char* name;
  std::string content;
  Config expected;
};

// A Config with only the API key set.
Config with_key(std::string key) {
  return Config{std::nullopt, std::move(key), std::nullopt};
}

// load_config never reports an error. A file it rejects yields an empty Config, and unknown keys
// are ignored rather than rejected.
TEST(LoadConfig, Table) {
  // Inside the outer object these give 127 and 128 nesting levels in all. The first file is
  // accepted and the second empties the whole result.
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  // null counts as absent. One known key with the wrong type, or a duplicate known key, empties
  // the whole Config, base_url included. API_KEY is just an unknown key. A duplicate unknown key
  // is tolerated. A byte-order mark or anything but white space after the object rejects the file.
  const LoadCase cases[] = {
      {"other keys ignored",
       R"({"base_url":"x","other":[1,2]})",
       {"x", std::nullopt, std::nullopt}},
      {"all three", R"({"dashboard_url":"d","api_key":"","base_url":"b"})", {"b", "", "d"}},
      {"null is absent", R"({"api_key":null})", {}},
      {"number is invalid", R"({"base_url":"b","api_key":5})", {}},
      {"duplicate known key", R"({"api_key":"a","api_key":"b"})", {}},
      {"duplicate unknown key", R"({"x":1,"x":2,"api_key":"a"})", with_key("a")},
      {"keys are case-sensitive", R"({"API_KEY":"a"})", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"api_key\":\"a\"}", {}},
      {"trailing garbage", R"({"api_key":"a"} x)", {}},
      {"NUL after value", std::string("{\"api_key\":\"a\"}\0x", 17), {}},
      {"trailing white space", "{\"api_key\":\"a\"}\n\n", with_key("a")},
      {"array is not accepted", R"(["b","a","d"])", {}},
      {"not JSON", "api_key=a", {}},
      {"126 levels inside", R"({"api_key":"a","d":)" + deep126 + "}", with_key("a")},
      {"127 levels inside", R"({"api_key":"a","d":)" + deep127 + "}", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_bytes(dir / "config.json", c.content);
    EXPECT_EQ(load_config(dir / "config.json"), c.expected) << c.name;
  }
  // A missing file and a directory both read as empty.
  EXPECT_EQ(load_config(dir / "missing.json"), Config{});
  EXPECT_EQ(load_config(dir.path()), Config{});  // a directory
}

// save_config writes two-space JSON with keys in base_url, api_key, dashboard_url order. It
// escapes the quote, the tab and byte 0x01, but leaves 0x7f, '/' and non-ASCII bytes raw. Missing
// parents are created, the file gets mode 0600 and its directory 0700.
TEST(SaveConfig, ExactBytesModesAndDirectory) {
  ScopedUmask mask(022);
  TempDir dir;
  const auto file = dir / "a/b/.quorvel/config.json";
  ASSERT_TRUE(save_config(file, {"B", "a\"b\tc\x01\x7f/é", "D"}).ok());
  EXPECT_EQ(read_bytes(file),
            "{\n  \"base_url\": \"B\",\n  \"api_key\": \"a\\\"b\\tc\\u0001\x7f/é\",\n"
            "  \"dashboard_url\": \"D\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(load_config(file), (Config{"B", "a\"b\tc\x01\x7f/é", "D"}));

  // An empty Config is written as "{}", with no newline.
  ASSERT_TRUE(save_config(file, {}).ok());
  EXPECT_EQ(read_bytes(file), "{}");

  // A looser directory is tightened; the file's mode is enforced whatever was there.
  ::chmod(file.parent_path().c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(save_config(file, with_key("k")).ok());
  // Absent fields are left out, not written as null.
  EXPECT_EQ(read_bytes(file), "{\n  \"api_key\": \"k\"\n}");
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Only config.json remains in the directory, so no temporary file is left behind by the write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(SaveConfig, FailuresReturnTheSystemError) {
  TempDir dir;
  // A regular file in the place of the .quorvel directory makes directory creation fail with
  // EEXIST. The message carries the OS text and the errno.
  write_bytes(dir / ".quorvel", "");
  auto blocked = save_config(dir / ".quorvel/config.json", {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message, "File exists (os error 17)");

  std::filesystem::create_directories(dir / "s/config.json");
  auto over_dir = save_config(dir / "s/config.json", with_key("k"));
  ASSERT_FALSE(over_dir.ok());
  // The failed write leaves nothing new beside the blocking directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "s"), {}), 1);

  // Length 14 keeps the NUL inside the name; it is rejected with its own message, not an OS error.
  auto nul = save_config(dir / std::string("u/con\0fig.json", 14), {});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message, "file name contained an unexpected NUL byte");

  // A key that is not valid UTF-8 fails the save, and no file is created.
  auto invalid = save_config(dir / "t/config.json", with_key("\xff"));
  EXPECT_FALSE(invalid.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "t/config.json"));
}

// Each test gets HOME pointed at a fresh temporary directory, so sign-out works on state() there.
// env is declared after home, so it is destroyed first and HOME is restored before the directory
// goes.
class SignOut : public ::testing::Test {
 protected:
  void SetUp() override { env.set("HOME", home.path()); }
  std::filesystem::path state() const { return home / ".quorvel"; }
  TempDir home;
  ScopedEnv env;
};

// A matching key is removed while the other fields are kept. protection.json becomes only enabled
// false at mode 0600, dropping the unknown field x, and the call returns true.
TEST_F(SignOut, DropsTheKeyAndTurnsProtectionOff) {
  std::filesystem::create_directories(state());
  write_bytes(state() / "config.json", R"({"base_url":"B","api_key":"K","dashboard_url":"D"})");
  write_bytes(state() / "protection.json", R"({"enabled":true,"x":1})");
  EXPECT_TRUE(sign_out_locally("K").value());
  EXPECT_EQ(read_bytes(state() / "config.json"),
            "{\n  \"base_url\": \"B\",\n  \"dashboard_url\": \"D\"\n}");
  EXPECT_EQ(read_bytes(state() / "protection.json"), R"({"enabled":false})");
  EXPECT_EQ(mode_of(state() / "protection.json"), 0600u);
}

// With no key given and no files present, sign-out creates the state directory, an empty config
// and protection off.
TEST_F(SignOut, WithoutConfigWritesEmptyRecord) {
  ASSERT_TRUE(sign_out_locally().ok());
  EXPECT_EQ(read_bytes(state() / "config.json"), "{}");
  EXPECT_EQ(read_bytes(state() / "protection.json"), R"({"enabled":false})");
}

// When the saved key differs from the one given, the call returns false and both files stay byte
// for byte unchanged.
TEST_F(SignOut, KeepsANewerKey) {
  std::filesystem::create_directories(state());
  const std::string config = R"({"api_key":"NEW"})";
  write_bytes(state() / "config.json", config);
  write_bytes(state() / "protection.json", R"({"enabled":true})");
  EXPECT_FALSE(sign_out_locally("OLD").value());
  EXPECT_EQ(read_bytes(state() / "config.json"), config);
  EXPECT_EQ(read_bytes(state() / "protection.json"), R"({"enabled":true})");
}

// Keys are compared as the engine reads them from the header: without the spaces and tabs
// at either end, and nothing else changed.
TEST_F(SignOut, ComparesKeysAsTheEngineReadsThem) {
  // Only spaces and tabs are trimmed before comparing. A non-breaking space and a carriage return
  // remain and make the keys differ, while two blank keys both trim to empty and match.
  struct Case {
    std::string saved, rejected;
    bool same;
  };
  const Case cases[] = {
      {"K", " K", true}, {"K", "K ", true},   {"K", "\tK\t", true},    {" K\t", "K", true},
      {"K", "k", false}, {"K", "K K", false}, {"K", "K\u00a0", false}, {"K", "", false},
      {" ", "\t", true}, {"K", "K\r", false},
  };
  std::filesystem::create_directories(state());
  for (const Case& c : cases) {
    EXPECT_EQ(same_api_key(c.saved, c.rejected), c.same) << c.saved << "|" << c.rejected;
    std::string quoted;  // the saved key as a JSON string: tabs escaped
    for (char ch : c.saved) quoted += ch == '\t' ? std::string("\\t") : std::string(1, ch);
    const std::string config = R"({"api_key":")" + quoted + R"("})";
    write_bytes(state() / "config.json", config);
    // Removing protection.json each round lets its existence after the call show whether sign-out
    // wrote it.
    std::filesystem::remove(state() / "protection.json");
    auto signed_out = sign_out_locally(c.rejected);
    ASSERT_TRUE(signed_out.ok()) << signed_out.error().message;
    EXPECT_EQ(*signed_out, c.same) << c.saved << "|" << c.rejected;
    // A match rewrites config.json to {}; a mismatch leaves the file exactly as written.
    EXPECT_EQ(read_bytes(state() / "config.json"), c.same ? "{}" : config);
    EXPECT_EQ(std::filesystem::exists(state() / "protection.json"), c.same);
  }
}

// Damaged config.json contents: each with the reason load_config_to_change gives.
struct DamagedConfig {
  std::string content;
  std::string reason;
};
// The first entry is truncated JSON with an empty reason, so for it only the prefix "cannot read
// <path>: " is checked.
const DamagedConfig kDamagedConfigs[] = {
    {R"({"base_url":"B","api_key":"K")", ""},
    {R"({"base_url":"B","api_key":5})", "api_key is not a string"},
    {R"({"api_key":"K","api_key":"K2"})", "api_key appears twice"},
    {R"(["B","K"])", "not a JSON object"},
};

// Connecting reads through load_config_to_change: a file that exists but cannot be read
// is an error naming it (the caller then leaves it alone); a missing one is empty.
TEST(LoadConfigToChange, RefusesADamagedFile) {
  TempDir dir;
  const auto config = dir / "config.json";
  for (const DamagedConfig& c : kDamagedConfigs) {
    write_bytes(config, c.content);
    auto loaded = load_config_to_change(config);
    ASSERT_FALSE(loaded.ok()) << c.content;
    const std::string& message = loaded.error().message;
    // rfind with position 0 is a prefix test: the message must start with the path and the reason.
    EXPECT_EQ(message.rfind("cannot read " + config.string() + ": " + c.reason, 0), 0u) << message;
    EXPECT_TRUE(message.ends_with("; not replacing it")) << message;
  }
  std::filesystem::remove(config);
  // A directory in config.json's place gives the OS error inside the same message form.
  std::filesystem::create_directory(config);
  auto directory = load_config_to_change(config);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message,
            "cannot read " + config.string() + ": Is a directory (os error 21); not replacing it");
  std::filesystem::remove(config);
  // A missing file loads as an empty Config, not an error.
  EXPECT_EQ(load_config_to_change(config).value(), Config{});
}

// Removing the key never stops at a damaged config.json: it counts as empty and is
// rewritten as {}, so a revoked device is always signed out and protection turned off.
TEST_F(SignOut, RewritesADamagedConfig) {
  // Both calls treat each damaged file as empty and rewrite it as {}. remove_saved_key still
  // reports true, although no key K could be read from the file.
  const auto config = state() / "config.json";
  const auto protection = state() / "protection.json";
  std::filesystem::create_directories(state());
  for (const DamagedConfig& c : kDamagedConfigs) {
    write_bytes(config, c.content);
    auto removed = remove_saved_key("K");
    ASSERT_TRUE(removed.ok()) << c.content << ": " << removed.error().message;
    EXPECT_TRUE(*removed) << c.content;
    EXPECT_EQ(read_bytes(config), "{}") << c.content;

    write_bytes(config, c.content);
    write_bytes(protection, R"({"enabled":true})");
    auto signed_out = sign_out_locally("K");
    ASSERT_TRUE(signed_out.ok()) << c.content << ": " << signed_out.error().message;
    EXPECT_EQ(read_bytes(config), "{}") << c.content;
    EXPECT_EQ(read_bytes(protection), R"({"enabled":false})") << c.content;
  }
}

TEST_F(SignOut, StateDirectoryBlockedWritesNothing) {
  write_bytes(state(), "");
  auto result = sign_out_locally();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "File exists (os error 17)");
  // Sign-out fails with EEXIST, and home still holds only the blocking file, so nothing else was
  // written.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
}

// load_tools_config tells missing, loaded and unreadable apart. Labels are kept as written,
// repeats and spaces included, and unknown keys are ignored. A null or non-array unmonitored, a
// non-string element, a duplicate key, a top-level array or trailing data makes the whole file
// unreadable with an empty list.
TEST(ToolsConfig, LoadTable) {
  using Kind = ToolsConfigLoad::Kind;
  struct Case {
    const char* content;
    Kind kind;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"{}", Kind::loaded, {}},
      {R"({"unmonitored":["A","A"," b "],"x":1})", Kind::loaded, {"A", "A", " b "}},
      {R"({"unmonitored":null})", Kind::unreadable, {}},
      {R"({"unmonitored":"x"})", Kind::unreadable, {}},
      {R"({"unmonitored":["a",1]})", Kind::unreadable, {}},
      {R"({"unmonitored":[],"unmonitored":[]})", Kind::unreadable, {}},
      {R"([["A"]])", Kind::unreadable, {}},
      {R"({"unmonitored":[]} [])", Kind::unreadable, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_bytes(dir / "tools.json", c.content);
    ToolsConfigLoad load = load_tools_config(dir / "tools.json");
    EXPECT_EQ(load.kind, c.kind) << c.content;
    EXPECT_EQ(load.config.unmonitored, c.labels) << c.content;
  }
  EXPECT_EQ(load_tools_config(dir / "none.json").kind, Kind::missing);
  // A directory, or a path through a regular file (ENOTDIR below), counts as unreadable, not
  // missing.
  EXPECT_EQ(load_tools_config(dir.path()).kind, Kind::unreadable);
  write_bytes(dir / "file", "");
  EXPECT_EQ(load_tools_config(dir / "file/tools.json").kind, Kind::unreadable);  // ENOTDIR
}

// tools.json is written one label per line with the newline escaped. Unlike config.json the file
// gets mode 0644, while its directory still gets 0700.
TEST(ToolsConfig, SaveBytes) {
  ScopedUmask mask(022);
  TempDir dir;
  const auto file = dir / ".quorvel/tools.json";
  ASSERT_TRUE(save_tools_config(file, {}).ok());
  EXPECT_EQ(read_bytes(file), "{\n  \"unmonitored\": []\n}");
  ASSERT_TRUE(save_tools_config(file, {{"A", "B\n"}}).ok());
  EXPECT_EQ(read_bytes(file), "{\n  \"unmonitored\": [\n    \"A\",\n    \"B\\n\"\n  ]\n}");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
}

// unmonitored_tools decides by the load result. A missing file gives the vendor labels once each,
// in first-seen order, which are saved and returned. A loaded file gives the stored list. An
// unreadable file gives an empty list and is left untouched.
TEST(ToolsConfig, CallersRule) {
  TempDir dir;
  const auto file = dir / ".quorvel/tools.json";
  // Missing: every vendor label once, saved and used.
  EXPECT_EQ(unmonitored_tools(file, {"A", "B", "A", "C"}),
            (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(load_tools_config(file).config.unmonitored, (std::vector<std::string>{"A", "B", "C"}));
  // Loaded: the stored list, whatever the vendor table says.
  EXPECT_EQ(unmonitored_tools(file, {"X"}), (std::vector<std::string>{"A", "B", "C"}));
  // Unreadable: everything monitored, the file left alone.
  write_bytes(file, "{broken");
  EXPECT_TRUE(unmonitored_tools(file, {"X"}).empty());
  EXPECT_EQ(read_bytes(file), "{broken");
}

// Mirrors unmonitored_tools but only counts. Missing gives 0, since every tool would go
// unmonitored. Unreadable counts every row.
TEST(ToolsConfig, MonitoredCountFollowsTheCallersRuleWithoutWriting) {
  TempDir dir;
  const auto file = dir / ".quorvel/tools.json";
  const std::vector<std::string> labels{"A", "B", "A", "C"};
  // Missing: the proxy would leave every tool unmonitored; nothing is created here.
  EXPECT_EQ(monitored_tool_count(file, labels), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Loaded: each row whose label is not listed, repeats and unknown labels as they come.
  ASSERT_TRUE(save_tools_config(file, {{"A", "X"}}).ok());
  // Against {A, X}, both A rows are listed and B and C are not, so the count is 2. X matches no
  // row and changes nothing.
  EXPECT_EQ(monitored_tool_count(file, labels), 2);
  ASSERT_TRUE(save_tools_config(file, {{"C", "B", "A"}}).ok());
  EXPECT_EQ(monitored_tool_count(file, labels), 0);
  // Unreadable: every row monitored, the file left alone.
  write_bytes(file, "{broken");
  // All four rows count as monitored, repeats included.
  EXPECT_EQ(monitored_tool_count(file, labels), 4);
  EXPECT_EQ(read_bytes(file), "{broken");
}

}  // namespace
}  // namespace qvn::config
