// Value parsers, URL helpers and the resolution of the effective settings.
#include <gtest/gtest.h>

#include <cmath>

#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/config/urls.hpp"
#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::config {
namespace {

// Disclosure words are matched after trimming white space and ignoring case, with '-', '_' or
// nothing between the two parts. An unknown word gives an empty result, not a default.
TEST(Parsers, DisclosureTriageHoldUpdater) {
  EXPECT_EQ(parse_disclosure(" MASKED "), Disclosure::masked);
  for (auto word : {"metadata_only", "Metadata-Only\u3000", "METADATAONLY"}) {
    EXPECT_EQ(parse_disclosure(word), Disclosure::metadata_only) << word;
  }
  // Empty input has no default here. The non-ASCII lookalike of K is rejected, so case is ignored
  // only for ASCII letters. A plain space is not an accepted separator.
  for (auto word : {"", "mas\u212Aed", "metadata only", "bogus"}) {
    EXPECT_FALSE(parse_disclosure(word)) << word;
  }
  // Unlike parse_disclosure, parse_triage_setting always yields a mode. Local has four spellings,
  // Hybrid maps to escalate, and empty or unknown words such as remote fall to off.
  const std::pair<const char*, TriageMode> triage[] = {
      {"local", TriageMode::local},
      {" Local-Only ", TriageMode::local},
      {"localonly", TriageMode::local},
      {"LOCAL_ONLY", TriageMode::local},
      {"Hybrid", TriageMode::escalate},
      {"escalate", TriageMode::escalate},
      {"", TriageMode::off},
      {"remote", TriageMode::off},
  };
  // A failing row prints its input word, so the mismatching spelling shows in the output.
  for (const auto& [word, mode] : triage) EXPECT_EQ(parse_triage_setting(word), mode) << word;
  // The hold policy takes the single word hold, trimmed and in any case; extra words after it
  // reject it.
  EXPECT_TRUE(parse_hold_policy(" HOLD\n"));
  EXPECT_FALSE(parse_hold_policy("hold it"));
  // The updater switch is on only for 1, yes, on or true, trimmed and in any case. Enabled is not
  // in that set, and empty input means off.
  for (auto word : {"1", " YES ", "On", "true"}) EXPECT_TRUE(parse_updater_switch(word)) << word;
  for (auto word : {"", "no", "0", "enabled"}) EXPECT_FALSE(parse_updater_switch(word)) << word;
}

// parse_sample_rate returns a plain double rather than an error. Anything that is not a plain
// decimal inside [0, 1] becomes 0.0.
TEST(Parsers, SampleRate) {
  // Accepted forms include a leading +, a bare fraction and exponent notation ("5e-1" gives 0.5).
  // Hexadecimal floats, inf, NaN, trailing characters, a doubled sign, the overflow 1e400 and 1.5
  // above the range all give 0.0.
  const std::pair<const char*, double> cases[] = {
      {"0.25", 0.25}, {"1", 1.0},      {" 0.5 ", 0.5}, {"+0.5", 0.5}, {".5", 0.5},
      {"5e-1", 0.5},  {"1.5", 0.0},    {"-0.1", 0.0},  {"inf", 0.0},  {"NaN", 0.0},
      {"abc", 0.0},   {"0x1p-2", 0.0}, {"", 0.0},      {"0.5x", 0.0}, {"-0", 0.0},
      {"1e400", 0.0}, {"+-0.5", 0.0},
  };
  for (const auto& [input, expected] : cases) {
    double rate = parse_sample_rate(std::string(input));
    EXPECT_EQ(rate, expected) << input;
    // "-0" would compare equal to 0.0 even with its sign bit set, so this separate check proves
    // the result is normalised to positive zero.
    EXPECT_FALSE(std::signbit(rate)) << input;
  }
  // No value at all also reads as 0.0.
  EXPECT_EQ(parse_sample_rate(std::nullopt), 0.0);
}

// Each row runs one engine URL through the origin helper, the three engine classifications, and
// the dashboard derived when only the engine URL is set.
TEST(Urls, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
    bool local, cloud, third_party;
    const char* dashboard;
  };
  // Taken from the built-in constant so that the checks below need not spell out the cloud origin.
  const std::string cloud_origin = *url_origin(kCloudEngineUrl);
  // Loopback hosts count as local only in lower case and without user info, and they map to the
  // dashboard on port 3001. Any other URL, even an unparsable one, is third party. A third-party
  // dashboard is the origin without user info, or the cloud dashboard when no origin parses. The
  // origin ends at the first '/' after the host, so the '?' row keeps its whole string.
  const Case cases[] = {
      {"http://localhost:8080/x", "http://localhost:8080", true, false, false,
       "http://localhost:3001"},
      {"http://[::1]:9000", "http://[::1]:9000", true, false, false, "http://localhost:3001"},
      {"http://127.0.0.1", "http://127.0.0.1", true, false, false, "http://localhost:3001"},
      {"http://LOCALHOST:8080", "http://LOCALHOST:8080", false, false, true,
       "http://LOCALHOST:8080"},
      {"http://user@localhost:8080", "http://user@localhost:8080", false, false, true,
       "http://localhost:8080"},
      {"https://u:p@org.example/api?q", "https://u:p@org.example", false, false, true,
       "https://org.example"},
      {"https://org.example?x=@y", "https://org.example?x=@y", false, false, true,
       "https://org.example?x=@y"},
      {"", std::nullopt, false, false, true, kCloudDashboardUrl.data()},
      {"://host/x", std::nullopt, false, false, true, kCloudDashboardUrl.data()},
      {"https:///x", std::nullopt, false, false, true, kCloudDashboardUrl.data()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
    EXPECT_EQ(is_local_engine(c.url), c.local) << c.url;
    EXPECT_EQ(is_cloud_engine(c.url), c.cloud) << c.url;
    EXPECT_EQ(is_third_party_engine(c.url), c.third_party) << c.url;
    // Config's fields are, in order, engine URL, API key and dashboard URL, so this row sets only
    // the engine.
    EXPECT_EQ(dashboard_url_for(Config{c.url, std::nullopt, std::nullopt}), c.dashboard) << c.url;
  }
  // The built-in Engine: cloud, not local, not third party; https with /api/v1.
  EXPECT_TRUE(is_cloud_engine(kCloudEngineUrl));
  EXPECT_FALSE(is_local_engine(kCloudEngineUrl));
  // A path below the cloud engine URL stays on the cloud origin, so it is still not third party.
  EXPECT_FALSE(is_third_party_engine(std::string(kCloudEngineUrl) + "/guard"));
  EXPECT_TRUE(is_third_party_engine("https://x@" + cloud_origin.substr(8)));
  EXPECT_EQ(kCloudEngineUrl.substr(0, 8), "https://");
  EXPECT_EQ(kCloudEngineUrl.substr(kCloudEngineUrl.size() - 7), "/api/v1");
  EXPECT_EQ(dashboard_url_for(Config{std::string(kCloudEngineUrl), std::nullopt, std::nullopt}),
            kCloudDashboardUrl);
  // Explicit addresses: trimmed, trailing slashes removed; blank ones fall back.
  EXPECT_EQ(dashboard_url_for(Config{std::nullopt, std::nullopt, "https://d.example// "}),
            "https://d.example");
  // "///" loses every trailing slash and leaves the empty string, which is returned as is. Only
  // white-space-only input, as in the next case, falls back to the address derived from the
  // engine.
  EXPECT_EQ(dashboard_url_for(Config{std::nullopt, std::nullopt, "///"}), "");
  // The blank explicit dashboard here falls back to the local engine's dashboard, not the cloud
  // one.
  EXPECT_EQ(dashboard_url_for(Config{"http://localhost:1", std::nullopt, " \t"}),
            "http://localhost:3001");
}

// Builds a ManagedConfig from pairs of pointer-to-member and value. Each test sets only the
// managed fields it names, and every other optional field stays empty.
ManagedConfig managed(
    std::initializer_list<std::pair<std::optional<std::string> ManagedConfig::*, std::string>>
        values) {
  ManagedConfig m;
  for (const auto& [field, value] : values) m.*field = value;
  return m;
}

// Turns settings into their display names so from_managed can be compared as strings, order
// included.
std::vector<std::string> names(const std::vector<Setting>& settings) {
  std::vector<std::string> out;
  for (Setting s : settings) out.emplace_back(setting_name(s));
  return out;
}

// The suffix notice C gets when metadata_only came from the default. Passing "" gives the form
// used when the organisation chose the Disclosure itself, as in ManagedDisclosure.
const std::string kS1 =
    " (the default for an Engine Quorvel does not run; set `disclosure: masked` in managed "
    "configuration to have prompts checked)";
// Notice C: a hold is requested, but metadata_only means no prompt reaches the Engine, so nothing
// can be held. The tests compare full text, so any wording change in the resolver must be mirrored
// here.
std::string notice_c(const std::string& suffix) {
  return "`on_engine_unreachable` is `hold`, but the Disclosure is `metadata_only`" + suffix +
         ", so the Engine is never asked about a prompt and no prompt can be held";
}
// Notice B: a managed triage value that is overruled because the default metadata_only forces
// local triage.
std::string notice_b(const std::string& value) {
  return "the Triage setting `" + value +
         "` set by your organisation's managed configuration has no effect: the Disclosure is "
         "`metadata_only`, the default for an Engine Quorvel does not run, which runs the Triage "
         "setting at `local`; set `disclosure: masked` in managed configuration to use it";
}
// Notice A: a managed Disclosure that parses as neither value; the resolver then uses
// metadata_only.
std::string notice_a(const std::string& value) {
  return "the Disclosure `" + value +
         "` set by your organisation's managed configuration is not `masked` or "
         "`metadata_only`; using `metadata_only`, which sends the Engine no prompt content";
}
// Notice D: the deprecated hybrid spelling, with a suffix naming the layer it came from. A flag
// gives an empty suffix.
std::string notice_d(const std::string& suffix) {
  return "the Triage setting `hybrid`" + suffix +
         " is deprecated and will stop being accepted in the next release; use `escalate`, "
         "which behaves identically";
}

// With every layer empty the result is the cloud engine and dashboard, a masked Disclosure, no
// hold, triage off, a zero sample rate and the updater on.
TEST(Resolve, Defaults) {
  EffectiveConfig c = resolve_effective_config({}, {}, {}, {});
  EXPECT_EQ(c.engine_url, kCloudEngineUrl);
  EXPECT_FALSE(c.api_key);
  EXPECT_EQ(c.dashboard_url, kCloudDashboardUrl);
  EXPECT_EQ(c.disclosure, Disclosure::masked);
  EXPECT_FALSE(c.hold_on_unreachable);
  EXPECT_EQ(c.triage, TriageMode::off);
  EXPECT_EQ(c.local_sample_rate, 0.0);
  EXPECT_TRUE(c.updater_enabled);
  EXPECT_FALSE(c.third_party_engine);
  EXPECT_TRUE(c.from_managed.empty());
  EXPECT_TRUE(c.notices.empty());
  // Iterating sources.values covers every Setting, not a chosen few.
  for (SettingSource s : c.sources.values) EXPECT_EQ(s, SettingSource::defaults);
}

// Builds precedence up step by step: saved alone, then environment over saved, then flags over
// both, then managed over all.
TEST(Resolve, LayerPrecedence) {
  ConfigOverrides flags, env;
  Config saved{"saved-url", "saved-key", "https://saved.example/"};
  EffectiveConfig c = resolve_effective_config({}, flags, env, saved);
  EXPECT_EQ(c.engine_url, "saved-url");
  EXPECT_EQ(c.sources[Setting::engine_url], SettingSource::saved);
  EXPECT_EQ(c.api_key, "saved-key");
  // The trailing slash of the saved dashboard is removed.
  EXPECT_EQ(c.dashboard_url, "https://saved.example");
  EXPECT_EQ(c.sources[Setting::dashboard_url], SettingSource::saved);

  // The empty engine URL parses to no origin, so it counts as third party.
  env.base_url = "";  // present but empty wins
  env.api_key = "env-key";
  c = resolve_effective_config({}, flags, env, saved);
  EXPECT_EQ(c.engine_url, "");
  EXPECT_EQ(c.sources[Setting::engine_url], SettingSource::environment);
  EXPECT_TRUE(c.third_party_engine);
  EXPECT_EQ(c.api_key, "env-key");

  flags.base_url = "http://localhost:8080/api";
  flags.api_key = "flag-key";
  c = resolve_effective_config({}, flags, env, saved);
  EXPECT_EQ(c.engine_url, "http://localhost:8080/api");
  EXPECT_EQ(c.sources[Setting::engine_url], SettingSource::flag);
  EXPECT_EQ(c.api_key, "flag-key");
  EXPECT_EQ(c.sources[Setting::api_key], SettingSource::flag);
  // A local engine leaves the Disclosure at its masked default.
  EXPECT_EQ(c.disclosure, Disclosure::masked);

  // A managed Engine wins and makes the dashboard managed too; saved dashboard ignored.
  c = resolve_effective_config(managed({{&ManagedConfig::engine_url, "https://e.example/v"}}),
                               flags, env, saved);
  EXPECT_EQ(c.engine_url, "https://e.example/v");
  // The dashboard follows the managed engine's origin even though the saved layer has a dashboard
  // address of its own.
  EXPECT_EQ(c.dashboard_url, "https://e.example");
  // The dashboard is listed after the engine because it is derived from it.
  EXPECT_EQ(names(c.from_managed), (std::vector<std::string>{"EngineUrl", "DashboardUrl"}));
  // Only settings the managed layer fills or derives change their source; triage stays at
  // defaults.
  EXPECT_EQ(c.sources[Setting::triage], SettingSource::defaults);
}

// A blank saved dashboard still falls back to the cloud address. Its source stays saved, because
// that layer did supply a value.
TEST(Resolve, BlankExplicitDashboardKeepsItsSource) {
  EffectiveConfig c =
      resolve_effective_config({}, {}, {}, Config{std::nullopt, std::nullopt, "  "});
  EXPECT_EQ(c.dashboard_url, kCloudDashboardUrl);
  EXPECT_EQ(c.sources[Setting::dashboard_url], SettingSource::saved);
}

// A managed third-party engine with no managed Disclosure defaults to metadata_only. That forces
// triage to local and makes the managed escalate inert, and the notices come in the order C then
// B.
TEST(Resolve, ThirdPartyEngineNoticesCThenB) {
  EffectiveConfig c =
      resolve_effective_config(managed({{&ManagedConfig::engine_url, "https://engine.corp.example"},
                                        {&ManagedConfig::on_engine_unreachable, "hold"},
                                        {&ManagedConfig::triage_setting, " escalate "}}),
                               {}, {}, {});
  EXPECT_EQ(c.disclosure, Disclosure::metadata_only);
  EXPECT_EQ(c.triage, TriageMode::local);
  // The triage source stays defaults although the managed layer set a value, because that value
  // was overruled. For the same reason Triage is missing from from_managed below.
  EXPECT_EQ(c.sources[Setting::triage], SettingSource::defaults);
  EXPECT_EQ(c.sources[Setting::disclosure], SettingSource::defaults);
  // The hold is recorded even though notice C says it cannot take effect.
  EXPECT_TRUE(c.hold_on_unreachable);
  EXPECT_EQ(c.dashboard_url, "https://engine.corp.example");
  EXPECT_EQ(names(c.from_managed),
            (std::vector<std::string>{"EngineUrl", "DashboardUrl", "OnEngineUnreachable"}));
  // C carries kS1 because the Disclosure came from the default.
  EXPECT_EQ(c.notices, (std::vector<std::string>{notice_c(kS1), notice_b("escalate")}));

  // A managed triage of local raises no B; hybrid from the environment gives no D.
  ConfigOverrides env;
  // Under the forced local triage this environment hybrid never takes effect, so it draws no D.
  // The managed Local-Only matches what is forced, so it draws no B either.
  env.local_classifier = "hybrid";
  c = resolve_effective_config(managed({{&ManagedConfig::engine_url, "https://e.example"},
                                        {&ManagedConfig::triage_setting, "Local-Only"}}),
                               {}, env, {});
  EXPECT_TRUE(c.notices.empty());
  EXPECT_EQ(c.triage, TriageMode::local);
}

TEST(Resolve, ManagedDisclosure) {
  EffectiveConfig c =
      resolve_effective_config(managed({{&ManagedConfig::disclosure, "bogus"},
                                        {&ManagedConfig::on_engine_unreachable, "HOLD"},
                                        {&ManagedConfig::triage_setting, "hybrid"}}),
                               {}, {}, {});
  // An unparsable managed Disclosure gives notice A. Because the organisation supplied the
  // Disclosure, C then comes without the default suffix. The notices are exactly these two: the
  // managed hybrid adds neither B nor D on the built-in engine.
  EXPECT_EQ(c.notices, (std::vector<std::string>{notice_a("bogus"), notice_c("")}));
  EXPECT_EQ(c.disclosure, Disclosure::metadata_only);
  EXPECT_TRUE(c.hold_on_unreachable);
  // Triage comes first although the Disclosure is set before it in the call, so this list follows
  // the resolver's order, not the input's.
  EXPECT_EQ(names(c.from_managed),
            (std::vector<std::string>{"Triage", "Disclosure", "OnEngineUnreachable"}));

  // The trailing space and mixed case are accepted silently. Triage is still listed even with no
  // managed triage value, since a managed Disclosure brings it in.
  c = resolve_effective_config(managed({{&ManagedConfig::disclosure, "Metadata-Only "}}), {}, {},
                               {});
  EXPECT_TRUE(c.notices.empty());
  EXPECT_EQ(names(c.from_managed), (std::vector<std::string>{"Triage", "Disclosure"}));

  // Masked on a third-party Engine: the managed triage applies, hybrid gives D with S2.
  c = resolve_effective_config(managed({{&ManagedConfig::engine_url, "https://e.example"},
                                        {&ManagedConfig::disclosure, "masked"},
                                        {&ManagedConfig::triage_setting, "Hybrid"}}),
                               {}, {}, {});
  EXPECT_EQ(c.disclosure, Disclosure::masked);
  // Under masked, the managed Hybrid applies as escalate, and notice D names the managed
  // configuration as its source.
  EXPECT_EQ(c.triage, TriageMode::escalate);
  EXPECT_EQ(
      c.notices,
      (std::vector<std::string>{notice_d(" (set by your organisation's managed configuration)")}));
}

TEST(Resolve, TriageFromFlagsAndEnvironment) {
  ConfigOverrides flags, env;
  env.local_classifier = "Hybrid";
  EffectiveConfig c = resolve_effective_config({}, flags, env, {});
  EXPECT_EQ(c.triage, TriageMode::escalate);
  EXPECT_EQ(c.sources[Setting::triage], SettingSource::environment);
  // A hybrid from the environment gets a suffix naming the variable it came from.
  EXPECT_EQ(c.notices,
            (std::vector<std::string>{notice_d(" (set by QVNIMBREL_LOCAL_CLASSIFIER)")}));
  // The flag now decides triage, so D has no suffix and the environment's hybrid draws no second
  // notice.
  flags.local_classifier = "hybrid";
  c = resolve_effective_config({}, flags, env, {});
  EXPECT_EQ(c.notices, (std::vector<std::string>{notice_d("")}));
  flags.local_sample_rate = "0.75";
  env.local_sample_rate = "0.25";
  c = resolve_effective_config({}, flags, env, {});
  // Flags beat the environment for the sample rate too, and the source records flag.
  EXPECT_EQ(c.local_sample_rate, 0.75);
  EXPECT_EQ(c.sources[Setting::local_sample_rate], SettingSource::flag);
}

// These values come only from the managed layer. from_managed lists them in a fixed order, not the
// order they were given.
TEST(Resolve, OrganisationOnlyValues) {
  EffectiveConfig c =
      resolve_effective_config(managed({{&ManagedConfig::updater_enabled, " YES "},
                                        {&ManagedConfig::enrolment_token, "tok"},
                                        {&ManagedConfig::update_url, "https://u.example"}}),
                               {}, {}, {});
  EXPECT_TRUE(c.updater_enabled);
  EXPECT_EQ(c.enrolment_token, "tok");
  EXPECT_EQ(c.update_url, "https://u.example");
  EXPECT_EQ(names(c.from_managed),
            (std::vector<std::string>{"EnrolmentToken", "UpdaterEnabled", "UpdateUrl"}));
  // A managed switch of no, 0 or empty turns the updater off, although the default is on.
  for (auto off : {"no", "0", ""}) {
    EXPECT_FALSE(
        resolve_effective_config(managed({{&ManagedConfig::updater_enabled, off}}), {}, {}, {})
            .updater_enabled)
        << off;
  }
}

TEST(Resolve, EnvironmentLayer) {
  qvn::testing::ScopedEnv env;
  // A value that is not valid UTF-8 reads as unset, while the empty API key on the next line is
  // kept as present.
  env.set("QUORVEL_BASE_URL", "\xff");
  env.set("QUORVEL_API_KEY", "");
  env.set("QVNIMBREL_LOCAL_SAMPLE_RATE", " 0.5 ");
  env.unset("QVNIMBREL_LOCAL_CLASSIFIER");
  env.unset("QVNIMBREL_ON_ENGINE_UNREACHABLE");
  ConfigOverrides layer = read_env_overrides();
  EXPECT_FALSE(layer.base_url);
  EXPECT_EQ(layer.api_key, "");
  // The raw text is kept untrimmed; it is parsed only later, by the resolver.
  EXPECT_EQ(layer.local_sample_rate, " 0.5 ");
  EXPECT_FALSE(layer.local_classifier);
  EXPECT_FALSE(layer.dashboard_url);
}

// The shell's resolver reads the managed file and config.json of the state directory and
// never the environment, in both of its forms.
TEST(Resolve, ShellSettingsAreManagedThenSavedNeverTheEnvironment) {
  // Fixes the umask so the files saved during the test get predictable modes.
  qvn::testing::ScopedUmask mask{022};
  qvn::testing::TempDir home;
  qvn::testing::TempDir root;
  // HOME points at a temporary directory, so config_path() lands there and not in the real state
  // directory.
  qvn::testing::ScopedEnv env("HOME", home.path().string());
  env.set("QUORVEL_BASE_URL", "https://env.example/v");
  env.set("QUORVEL_API_KEY", "env-key");
  ASSERT_TRUE(save_config(config_path(), {"https://saved.example/v", "saved-key", std::nullopt}));

  // The environment variables set above lose to the saved file, showing that this resolver skips
  // the environment layer.
  EffectiveConfig c = resolve_shell_config(root.path());
  EXPECT_EQ(c.engine_url, "https://saved.example/v");
  EXPECT_EQ(c.sources[Setting::engine_url], SettingSource::saved);
  EXPECT_EQ(c.api_key, "saved-key");

  // The managed file is read from etc/quorvel/managed.json under the given root, so the test can
  // place it without touching the system path.
  std::filesystem::create_directories(root.path() / "etc/quorvel");
  qvn::testing::write_bytes(root.path() / "etc/quorvel/managed.json",
                            R"({"ENGINE_URL":"https://org.example/v"})");
  c = resolve_shell_config(root.path());
  EXPECT_EQ(c.engine_url, "https://org.example/v");
  EXPECT_EQ(c.sources[Setting::engine_url], SettingSource::managed);
  // The managed file sets only the engine, so the API key still comes from config.json.
  EXPECT_EQ(c.api_key, "saved-key");
  // The second form takes an already loaded managed configuration instead of a root and gives the
  // same engine.
  EXPECT_EQ(resolve_shell_config(load_managed_config(root.path())).engine_url,
            "https://org.example/v");
}

}  // namespace
}  // namespace qvn::config
