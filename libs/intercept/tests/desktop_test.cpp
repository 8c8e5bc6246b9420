// Desktop proxy settings with the real gsettings (keyfile back-end) and kwriteconfig5 in a
// throwaway HOME; stubs only for what the machine cannot show (no GNOME schema, failures).
#include <gtest/gtest.h>

#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/coverage.hpp"
#include "qvnimbrel/intercept/desktop.hpp"
#include "qvnimbrel/intercept/tools.hpp"
#include "qvnimbrel/intercept/trust.hpp"
#include "sandbox.hpp"

namespace qvn::intercept {
namespace {

using qvn::testing::read_bytes;
using testing::Sandbox;

// The exact text the tests expect qvn::config::pac_url(1000) to give. targets_of defaults to uid
// 1000, so every written and read-back URL is compared with this string.
const char* kPac1000 = "http://127.0.0.1:23001/u/1000/proxy.pac";

// Targets point at the sandbox's own CA files. Passing another uid changes only the PAC URL, which
// lets coverage be checked against a script that is not this user's.
InterceptTargets targets_of(const Sandbox& box, std::uint32_t uid = 1000) {
  return {qvn::config::pac_url(uid), box.ca_cert(), box.ca_key()};
}

// The gsettings keyfile back-end stores values here under the throwaway HOME. Tests search this
// text to see what was really written, apart from what the tool reported.
std::string keyfile(const Sandbox& box) {
  return read_bytes(box.home() / ".config/glib-2.0/settings/keyfile");
}

// The file kwriteconfig5 writes and kreadconfig5 reads. Tests inspect its text directly for the
// same reason as keyfile.
std::string kioslaverc(const Sandbox& box) {
  return read_bytes(box.home() / ".config/kioslaverc");
}

// gsettings outside GNOME: the binary works and lists its schemas, the proxy schema is not
// among them.
void gsettings_without_schema(Sandbox& box) {
  // Each line tests the first argument. Any other call, get or set alike, prints the
  // missing-schema error and exits 1.
  box.stub("gsettings",
           "[ \"$1\" = --version ] && { echo 2.74.6; exit 0; }\n"
           "[ \"$1\" = list-schemas ] && { echo org.gnome.system.locale; exit 0; }\n"
           "echo 'No such schema \"org.gnome.system.proxy\"' >&2; exit 1");
}

// gsettings that runs the real one, except that `set` exits 0 and changes nothing (as dconf
// does without a session bus).
void gsettings_dropping_writes(Sandbox& box) {
  // The real binary is expected at tools/gsettings, and allow_all is called only when it is not
  // there yet. The script then exits 0 for set without writing, and execs that path for every
  // other command.
  if (!std::filesystem::exists(box.root() / "tools/gsettings")) box.allow_all({"gsettings"});
  box.stub("gsettings", "[ \"$1\" = set ] && exit 0\nexec '" +
                            (box.root() / "tools/gsettings").string() + "' \"$@\"");
}

// The real tool behind a stand-in that first writes a message on standard error, as GLib
// does with G_MESSAGES_DEBUG=all or on a machine without dconf.
void chatty(Sandbox& box, const std::string& tool) {
  if (!std::filesystem::exists(box.root() / "tools" / tool)) box.allow_all({tool.c_str()});
  // The message is printed before the real tool runs, so any code that mixed standard error into
  // the value read would see an extra line.
  box.stub(tool,
           "echo \"(process:9103): GLib-GIO-WARNING **: Using the 'memory' GSettings "
           "backend.\" >&2\nexec '" +
               (box.root() / "tools" / tool).string() + "' \"$@\"");
}

TEST(DetectDesktop, KdeSessionVariableInAnyCaseOfTrue) {
  struct Case {
    const char* value;
    bool kde;
  };
  // Only the word true in any letter case turns the KDE flag on; "1", "yes" and "true" with a
  // trailing space all leave it off.
  const Case cases[] = {{"true", true}, {"TRUE", true}, {"True", true},
                        {"1", false},   {"yes", false}, {"true ", false}};
  for (const Case& c : cases) {
    // A fresh sandbox per case keeps one value of the variable from leaking into the next.
    Sandbox box;
    box.set_env("KDE_FULL_SESSION", c.value);
    EXPECT_EQ(detect_desktop(box.platform).kde_session, c.kde) << c.value;
  }
  Sandbox unset;
  DesktopBackends none = detect_desktop(unset.platform);
  // With nothing allowed and no variable set, detection finds no back-end of any kind.
  EXPECT_FALSE(none.has_gsettings || none.gnome_proxy || none.has_kwriteconfig || none.kde_session);
}

TEST(DesktopProxy, GnomeOnAndOffThroughTheKeyfileBackend) {
  Sandbox box;
  box.allow_all({"gsettings"});
  box.record("gsettings");
  box.set_env("KDE_FULL_SESSION", "true");  // GNOME wins when both are usable
  box.allow_all({"kwriteconfig5"});

  ASSERT_TRUE(set_desktop_proxy(targets_of(box), box.platform).ok());
  EXPECT_NE(keyfile(box).find("mode='auto'"), std::string::npos) << keyfile(box);
  EXPECT_NE(keyfile(box).find(std::string("autoconfig-url='") + kPac1000 + "'"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(box.home() / ".config/kioslaverc"));
  // The expected order: gsettings is probed with --version, mode is read before any write, the URL
  // is written before mode is switched to auto, and both are read back.
  const std::vector<std::string> on = {
      "gsettings [--version]",
      "gsettings [get] [org.gnome.system.proxy] [mode]",
      std::string("gsettings [set] [org.gnome.system.proxy] [autoconfig-url] [") + kPac1000 + "]",
      "gsettings [set] [org.gnome.system.proxy] [mode] [auto]",
      // Read back: a write that exits 0 is not proof that the desktop kept it.
      "gsettings [get] [org.gnome.system.proxy] [autoconfig-url]",
      "gsettings [get] [org.gnome.system.proxy] [mode]",
  };
  EXPECT_EQ(box.calls("gsettings"), on);
  Coverage covered = coverage(targets_of(box), box.platform);
  EXPECT_EQ(covered.services, (std::vector<ServiceCoverage>{{"gnome", true}}));
  // The check runs each query once (it polls every 10 s while the window has the focus).
  const std::vector<std::string> all = box.calls("gsettings");
  // The recorded list keeps every call since the sandbox began, so dropping the first on.size()
  // entries leaves only what coverage ran.
  const std::vector<std::string> checked(all.begin() + static_cast<std::ptrdiff_t>(on.size()),
                                         all.end());
  EXPECT_EQ(checked, (std::vector<std::string>{
                         "gsettings [--version]",
                         "gsettings [get] [org.gnome.system.proxy] [mode]",
                         "gsettings [get] [org.gnome.system.proxy] [autoconfig-url]",
                     }));

  // Another user's PAC script is not ours.
  EXPECT_EQ(coverage(targets_of(box, 1001), box.platform).services,
            (std::vector<ServiceCoverage>{{"gnome", false}}));

  // Clearing sets mode to none before emptying the URL, then reads both back.
  ASSERT_TRUE(clear_pac(box.platform).ok());
  EXPECT_NE(keyfile(box).find("mode='none'"), std::string::npos) << keyfile(box);
  EXPECT_NE(keyfile(box).find("autoconfig-url=''"), std::string::npos);
  std::vector<std::string> calls = box.calls("gsettings");
  // Guards the end() - 4 slice below; the detection calls before these four are not compared.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{
                "gsettings [set] [org.gnome.system.proxy] [mode] [none]",
                "gsettings [set] [org.gnome.system.proxy] [autoconfig-url] []",
                "gsettings [get] [org.gnome.system.proxy] [mode]",
                "gsettings [get] [org.gnome.system.proxy] [autoconfig-url]",
            }));
  EXPECT_EQ(coverage(targets_of(box), box.platform).services,
            (std::vector<ServiceCoverage>{{"gnome", false}}));
}

// With the desktop's kind learned once, a check runs only the programs that read the
// settings, and still reads the mode afresh.
TEST(Coverage, AKnownDesktopKindRunsOnlyTheProgramsThatReadTheSettings) {
  Sandbox box;
  box.allow_all({"gsettings", "kwriteconfig5"});
  box.record("gsettings");
  box.record("kwriteconfig5");
  ASSERT_TRUE(set_desktop_proxy(targets_of(box), box.platform).ok());
  // Detection runs once here. Passing its result to coverage below skips the --version probe on
  // each check.
  const DesktopKind kind = learn_desktop_kind(box.platform);
  ASSERT_TRUE(kind.backends.gnome_usable());
  ASSERT_TRUE(kind.settled());
  const std::vector<std::string> reads = {
      "gsettings [get] [org.gnome.system.proxy] [mode]",
      "gsettings [get] [org.gnome.system.proxy] [autoconfig-url]",
  };
  // The first pass expects gnome covered. The second clears the setting first and expects it not
  // covered. Both passes must issue exactly the same two reads, so the learned kind never stands
  // in for the mode itself.
  for (const char* mode : {"auto", "none"}) {
    if (std::string_view(mode) == "none") {
      ASSERT_TRUE(clear_pac(box.platform).ok());
    }
    // calls() with no tool name returns every recorded tool's calls, so counting before the check
    // isolates the check's own calls.
    const std::size_t before = box.calls().size();
    const Coverage checked = coverage(targets_of(box), kind, box.platform);
    EXPECT_EQ(checked.services,
              (std::vector<ServiceCoverage>{{"gnome", std::string_view(mode) == "auto"}}))
        << mode;
    const std::vector<std::string> all = box.calls();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        reads)
        << mode;
  }
}

TEST(DesktopProxy, GnomeStopsAtTheFirstFailedSetting) {
  Sandbox box;
  box.stub("gsettings",
           "[ \"$1\" = set ] && [ \"$3\" = autoconfig-url ] && { echo 'read-only key' >&2; "
           "exit 1; }\nexit 0");
  // The script exits 0 for all but set autoconfig-url, so detection passes and the first write
  // fails. Three recorded calls show the mode write never followed the failure.
  auto result = set_desktop_proxy(targets_of(box), box.platform);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "gsettings set autoconfig-url failed: read-only key");
  EXPECT_EQ(box.calls("gsettings").size(), 3u);  // G1, G2, G3; G4 never ran

  Sandbox second;
  // This one fails only set mode, with exit 4 and the reason on standard output. The message still
  // carries that text.
  second.stub("gsettings",
              "[ \"$3\" = mode ] && [ \"$1\" = set ] && { echo denied; exit 4; }\nexit 0");
  result = set_desktop_proxy(targets_of(second), second.platform);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "gsettings set mode failed: denied");
}

TEST(DesktopProxy, KdeOnAndOffWithTheRealKwriteconfig5) {
  Sandbox box;
  gsettings_without_schema(box);
  box.allow_all({"kwriteconfig5", "kreadconfig5"});
  box.record("kwriteconfig5");
  box.set_env("KDE_FULL_SESSION", "TRUE");

  ASSERT_TRUE(set_desktop_proxy(targets_of(box), box.platform).ok());
  std::string rc = kioslaverc(box);
  EXPECT_NE(rc.find("[Proxy Settings]"), std::string::npos) << rc;
  // 2 is the ProxyType value the set writes; clearing below writes 0.
  EXPECT_NE(rc.find("ProxyType=2"), std::string::npos) << rc;
  EXPECT_NE(rc.find(std::string("Proxy Config Script=") + kPac1000), std::string::npos) << rc;
  const std::vector<std::string> writes = {
      "kwriteconfig5 [--help]",  // detect_desktop
      "kwriteconfig5 [--help]",  // looked up again before writing
      std::string("kwriteconfig5 [--file] [kioslaverc] [--group] [Proxy Settings] [--key] "
                  "[Proxy Config Script] [") +
          kPac1000 + "]",
      "kwriteconfig5 [--file] [kioslaverc] [--group] [Proxy Settings] [--key] [ProxyType] [2]",
  };
  EXPECT_EQ(box.calls("kwriteconfig5"), writes);
  EXPECT_EQ(coverage(targets_of(box), box.platform).services,
            (std::vector<ServiceCoverage>{{"kde", true}}));

  ASSERT_TRUE(clear_pac(box.platform).ok());
  rc = kioslaverc(box);
  EXPECT_NE(rc.find("ProxyType=0"), std::string::npos) << rc;
  // The script key is kept but emptied, as the last recorded call writes an empty value.
  EXPECT_EQ(rc.find("Proxy Config Script=http"), std::string::npos) << rc;
  std::vector<std::string> calls = box.calls("kwriteconfig5");
  EXPECT_EQ(calls.back(),
            "kwriteconfig5 [--file] [kioslaverc] [--group] [Proxy Settings] [--key] "
            "[Proxy Config Script] []");
  EXPECT_EQ(coverage(targets_of(box), box.platform).services,
            (std::vector<ServiceCoverage>{{"kde", false}}));
}

TEST(DesktopProxy, KdeFailureNamesTheToolAndKey) {
  Sandbox box;
  // $6 is the key name, following --file, kioslaverc, --group, Proxy Settings and --key. The
  // unsuffixed kwriteconfig is the tool found here, and the error names it as found.
  box.stub("kwriteconfig", "[ \"$6\" = ProxyType ] && { echo 'cannot write'; exit 1; }\nexit 0");
  box.set_env("KDE_FULL_SESSION", "true");
  auto result = set_desktop_proxy(targets_of(box), box.platform);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "kwriteconfig ProxyType failed: cannot write");
}

TEST(DesktopProxy, KdeSessionWithoutKreadconfigIsNotCovered) {
  Sandbox box;
  box.allow_all({"kwriteconfig5"});
  box.set_env("KDE_FULL_SESSION", "true");
  // The write succeeds with kwriteconfig5 alone, but without kreadconfig5 nothing can be read
  // back, so coverage reports kde as not covered.
  ASSERT_TRUE(set_desktop_proxy(targets_of(box), box.platform).ok());
  EXPECT_EQ(coverage(targets_of(box), box.platform).services,
            (std::vector<ServiceCoverage>{{"kde", false}}));
}

TEST(DesktopProxy, ClearingReportsEverySettingThatStaysWithTheToolsOutput) {
  struct Case {
    const char* name;
    void (*setup)(Sandbox&);
    const char* error;
  };
  const Case cases[] = {
      {"gsettings refuses the mode",
       [](Sandbox& b) {
         b.stub("gsettings",
                "[ \"$1\" = set ] && [ \"$3\" = mode ] && { echo 'read-only key' >&2; exit 1; }"
                "\nexit 0");
       },
       "could not clear the desktop proxy setting: gsettings set mode failed: read-only key"},
      {"gsettings refuses both",
       [](Sandbox& b) {
         // Clearing goes on past the first failed setting. Both failures appear, joined with "; "
         // under one prefix.
         b.stub("gsettings", "[ \"$1\" = set ] && { echo 'denied'; exit 1; }\nexit 0");
       },
       "could not clear the desktop proxy setting: gsettings set mode failed: denied; gsettings "
       "set autoconfig-url failed: denied"},
      {"kwriteconfig refuses the script",
       [](Sandbox& b) {
         // gsettings_without_schema makes KDE the only usable back-end, so the failing
         // kwriteconfig5 is the one reached.
         gsettings_without_schema(b);
         b.set_env("KDE_FULL_SESSION", "true");
         b.stub("kwriteconfig5",
                "[ \"$6\" = 'Proxy Config Script' ] && { echo 'cannot write'; exit 1; }\nexit 0");
       },
       "could not clear the desktop proxy setting: kwriteconfig5 Proxy Config Script failed: "
       "cannot write"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    c.setup(box);
    auto cleared = clear_pac(box.platform);
    ASSERT_FALSE(cleared.ok()) << c.name;
    EXPECT_EQ(cleared.error().message, c.error) << c.name;
  }
}

// Every write of the setting is read back: a value the desktop did not keep, and a desktop
// tool that is installed but fails, are failures that name each setting.
TEST(DesktopProxy, AValueTheDesktopDidNotKeepIsAFailure) {
  const std::string pac = kPac1000;
  {  // GNOME: `set` exits 0 and changes nothing
    Sandbox box;
    box.allow_all({"gsettings"});
    // The user's own mode is set to manual first, so the snapshot holds a value other than none
    // for restore to aim at.
    ASSERT_TRUE(
        run_tool("gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"}, box.platform)
            .success);
    DesktopProxySnapshot before = snapshot_desktop_proxy(box.platform).value();
    ASSERT_TRUE(set_desktop_proxy(targets_of(box), box.platform).ok());
    // Writes are dropped only after the set-up succeeded, leaving the keyfile at mode auto with
    // the PAC URL. Every later set therefore reads back those values.
    gsettings_dropping_writes(box);

    auto cleared = clear_pac(box.platform);
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().message,
              "could not clear the desktop proxy setting: gsettings set mode failed: it reads "
              "'auto' afterwards, not 'none'; gsettings set autoconfig-url failed: it reads '" +
                  pac + "' afterwards, not ''");
    auto restored = restore_desktop_proxy(before, box.platform);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message,
              "could not put the desktop proxy setting back: gsettings set mode failed: it reads "
              "'auto' afterwards, not 'manual'; gsettings set autoconfig-url failed: it reads '" +
                  pac + "' afterwards, not ''");
    // The keyfile still holds auto, matching what the failures reported.
    EXPECT_NE(keyfile(box).find("mode='auto'"), std::string::npos) << keyfile(box);
  }
  {  // GNOME, the setting off: turning it on does not take either
    Sandbox box;
    // From a fresh keyfile, mode reads none and the URL empty. The message lists the URL before
    // mode, the order in which the set is written.
    gsettings_dropping_writes(box);
    auto set = set_desktop_proxy(targets_of(box), box.platform);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message,
              "gsettings set autoconfig-url failed: it reads '' afterwards, "
              "not '" +
                  pac +
                  "'; gsettings set mode failed: it reads 'none' afterwards, "
                  "not 'auto'");
  }
  {  // KDE: kwriteconfig5 exits 0 and writes nothing; the real kreadconfig5 reads it back
    Sandbox box;
    gsettings_without_schema(box);
    box.allow_all({"kreadconfig5"});
    // This kwriteconfig5 writes nothing while the pre-written file holds the on state, so the real
    // kreadconfig5 reads back 2 and the URL.
    box.stub("kwriteconfig5", "exit 0");
    box.set_env("KDE_FULL_SESSION", "true");
    box.write(box.home() / ".config/kioslaverc",
              "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + pac + "\n");
    auto cleared = clear_pac(box.platform);
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().message,
              "could not clear the desktop proxy setting: kwriteconfig5 ProxyType failed: it reads "
              "'2' afterwards, not '0'; kwriteconfig5 Proxy Config Script failed: it reads '" +
                  pac + "' afterwards, not ''");
  }

  // gsettings installed but failing: not "no GNOME", whatever it fails at.
  struct Case {
    const char* name;
    const char* body;
    const char* fault;
  };
  // Each body fails at a different detection step. The same fault text must then come bare from
  // set and prefixed from clear, so a broken gsettings is never taken for its absence.
  const Case cases[] = {
      {"every call fails", "echo 'error: dconf: no session bus' >&2; exit 1",
       "gsettings --version failed: error: dconf: no session bus"},
      {"every call fails without a word", "exit 1", "gsettings --version failed with no output"},
      {"the proxy schema is listed but cannot be read",
       "[ \"$1\" = --version ] && exit 0\n"
       "[ \"$1\" = list-schemas ] && { echo org.gnome.system.proxy; exit 0; }\n"
       "echo 'read error' >&2; exit 1",
       "gsettings get mode failed: read error"},
      {"the schemas cannot be listed",
       "[ \"$1\" = --version ] && exit 0\necho 'broken' >&2; exit 1",
       "gsettings get mode failed: broken"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.stub("gsettings", c.body);
    auto set = set_desktop_proxy(targets_of(box), box.platform);
    ASSERT_FALSE(set.ok()) << c.name;
    EXPECT_EQ(set.error().message, c.fault) << c.name;
    auto cleared = clear_pac(box.platform);
    ASSERT_FALSE(cleared.ok()) << c.name;
    EXPECT_EQ(cleared.error().message,
              std::string("could not clear the desktop proxy setting: ") + c.fault)
        << c.name;
    // In a KDE session KDE's setting is the one to write.
    box.allow_all({"kwriteconfig5", "kreadconfig5"});
    box.set_env("KDE_FULL_SESSION", "true");
    // With a KDE session and both KDE tools, set and clear succeed despite the broken gsettings.
    EXPECT_TRUE(set_desktop_proxy(targets_of(box), box.platform).ok()) << c.name;
    EXPECT_TRUE(clear_pac(box.platform).ok()) << c.name;
  }
}

TEST(DesktopProxy, ASnapshotPutsBackWhatWasThereBefore) {
  {  // GNOME with a manual proxy of the user's own
    Sandbox box;
    box.allow_all({"gsettings"});
    ASSERT_TRUE(
        run_tool("gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"}, box.platform)
            .success);
    DesktopProxySnapshot before = snapshot_desktop_proxy(box.platform).value();
    ASSERT_TRUE(set_desktop_proxy(targets_of(box), box.platform).ok());
    ASSERT_TRUE(restore_desktop_proxy(before, box.platform).ok());
    EXPECT_NE(keyfile(box).find("mode='manual'"), std::string::npos) << keyfile(box);
    // The URL reads empty because the snapshot held the empty value that preceded set, and restore
    // wrote it back.
    EXPECT_NE(keyfile(box).find("autoconfig-url=''"), std::string::npos) << keyfile(box);
  }
  {  // KDE, read back with kreadconfig5
    Sandbox box;
    gsettings_without_schema(box);
    box.allow_all({"kwriteconfig5", "kreadconfig5"});
    box.set_env("KDE_FULL_SESSION", "true");
    box.write(box.home() / ".config/kioslaverc",
              "[Proxy Settings]\nProxyType=1\nProxy Config Script=http://pac.example/p.pac\n");
    DesktopProxySnapshot before = snapshot_desktop_proxy(box.platform).value();
    ASSERT_TRUE(set_desktop_proxy(targets_of(box), box.platform).ok());
    ASSERT_TRUE(restore_desktop_proxy(before, box.platform).ok());
    std::string rc = kioslaverc(box);
    EXPECT_NE(rc.find("ProxyType=1"), std::string::npos) << rc;
    EXPECT_NE(rc.find("Proxy Config Script=http://pac.example/p.pac"), std::string::npos) << rc;
  }
  {  // nothing usable: nothing to put back
    Sandbox box;
    // With no usable back-end the snapshot holds no values, so restoring it writes nothing.
    EXPECT_TRUE(snapshot_desktop_proxy(box.platform).value().values.empty());
  }
}

// What would be put back is read whole before anything changes: a read that fails, or that
// prints more than one value or none, is an error naming the read and what it gave, and the
// set-up then changes nothing. A KDE without kreadconfig is taken as off, as `stop` leaves it.
TEST(DesktopProxy, ASnapshotHoldsOnlyValuesItRead) {
  struct Case {
    const char* name;
    bool kde;
    const char* read;  // what the stand-in does for the one read it changes
    std::string error;
  };
  const Case cases[] = {
      {"the URL read fails", false, "echo 'dconf: read failed' >&2; exit 1",
       "gsettings get autoconfig-url failed: dconf: read failed"},
      {"the URL read prints two values", false, "printf 'one\\ntwo\\n'; exit 0",
       "gsettings get autoconfig-url printed 2 lines, 'one' and 'two', not one value"},
      {"the mode read prints nothing", false, "exit 0",
       "gsettings get mode printed nothing, not one value"},
      {"the ProxyType read fails", true, "echo 'kconfig: locked' >&2; exit 1",
       "kreadconfig5 ProxyType failed: kconfig: locked"},
      {"the ProxyType read prints nothing", true, "exit 0",
       "kreadconfig5 ProxyType printed nothing, not one value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    std::string before;
    if (c.kde) {
      gsettings_without_schema(box);
      box.allow_all({"kwriteconfig5", "kreadconfig5"});
      box.set_env("KDE_FULL_SESSION", "true");
      box.write(box.home() / ".config/kioslaverc",
                "[Proxy Settings]\nProxyType=1\nProxy Config Script=http://pac.example/p.pac\n");
      // Only the ProxyType read is replaced ($6 after --file, kioslaverc, --group, Proxy Settings,
      // --key). Every other call execs the real kreadconfig5.
      box.stub("kreadconfig5", "[ \"$6\" = ProxyType ] && { " + std::string(c.read) +
                                   "; }\nexec '" + (box.root() / "tools/kreadconfig5").string() +
                                   "' \"$@\"");
      before = kioslaverc(box);
    } else {
      box.allow_all({"gsettings"});
      // Values are passed in GVariant text form, quotes included, which is also how get prints
      // them.
      for (const auto& [key, value] :
           {std::pair{"autoconfig-url", "'http://intranet.example/corp.pac'"},
            std::pair{"mode", "'auto'"}}) {
        ASSERT_TRUE(
            run_tool("gsettings", {"set", "org.gnome.system.proxy", key, value}, box.platform)
                .success);
      }
      // The key to break is picked from the expected error text, so one case list serves both
      // keys.
      const std::string key =
          std::string(c.error).starts_with("gsettings get mode") ? "mode" : "autoconfig-url";
      // "$1 $3" joins the command and key, e.g. "get mode". Only that read runs c.read, and
      // everything else goes to the real tool.
      box.stub("gsettings", "[ \"$1 $3\" = 'get " + key + "' ] && { " + c.read + "; }\nexec '" +
                                (box.root() / "tools/gsettings").string() + "' \"$@\"");
      // Taken after all set-up writes, so the comparison below sees only what enable_interception
      // did.
      before = keyfile(box);
    }
    auto snapshot = snapshot_desktop_proxy(box.platform);
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error().message, c.error);
    auto enabled = enable_interception(targets_of(box), box.platform);
    ASSERT_FALSE(enabled.ok());
    EXPECT_EQ(enabled.error().message,
              "nothing was changed, since the desktop proxy setting could not be read to be put "
              "back if a later step failed: " +
                  c.error);
    // Byte-for-byte equality of the settings file shows enable_interception stopped before any
    // write.
    EXPECT_EQ(c.kde ? kioslaverc(box) : keyfile(box), before);
  }

  Sandbox box;  // KDE that cannot be read: put back as off
  gsettings_without_schema(box);
  box.allow_all({"kwriteconfig5"});
  box.set_env("KDE_FULL_SESSION", "true");
  auto off = snapshot_desktop_proxy(box.platform);
  ASSERT_TRUE(off.ok()) << off.error().message;
  // Off is ProxyType 0 with an empty script, the same pair clear writes.
  EXPECT_EQ(off->values, (std::vector<std::pair<std::string, std::string>>{
                             {"ProxyType", "0"}, {"Proxy Config Script", ""}}));
}

// What a tool says on standard error is no part of the value read: on, read back, covered,
// snapshot, put back and off all go as with a quiet tool.
TEST(DesktopProxy, AToolsMessagesOnStandardErrorAreNoPartOfTheSetting) {
  {
    Sandbox box;
    chatty(box, "gsettings");
    // GLib prints its debug messages on standard output.
    box.set_env("G_MESSAGES_DEBUG", "all");
    ASSERT_TRUE(
        run_tool("gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"}, box.platform)
            .success);
    DesktopProxySnapshot before = snapshot_desktop_proxy(box.platform).value();
    // Values keep the tool's printed form, quotes included, with no line of the warning.
    EXPECT_EQ(before.values, (std::vector<std::pair<std::string, std::string>>{
                                 {"mode", "'manual'"}, {"autoconfig-url", "''"}}));
    auto set = set_desktop_proxy(targets_of(box), box.platform);
    ASSERT_TRUE(set.ok()) << set.error().message;
    EXPECT_EQ(coverage(targets_of(box), box.platform).services,
              (std::vector<ServiceCoverage>{{"gnome", true}}));
    auto restored = restore_desktop_proxy(before, box.platform);
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_NE(keyfile(box).find("mode='manual'"), std::string::npos) << keyfile(box);
    // The warning text never reached the keyfile through a restored value.
    EXPECT_EQ(keyfile(box).find("GLib"), std::string::npos) << keyfile(box);
    ASSERT_TRUE(set_desktop_proxy(targets_of(box), box.platform).ok());
    auto cleared = clear_pac(box.platform);
    ASSERT_TRUE(cleared.ok()) << cleared.error().message;
    EXPECT_NE(keyfile(box).find("mode='none'"), std::string::npos) << keyfile(box);
  }
  {
    Sandbox box;
    gsettings_without_schema(box);
    chatty(box, "kwriteconfig5");
    chatty(box, "kreadconfig5");
    box.set_env("KDE_FULL_SESSION", "true");
    box.write(box.home() / ".config/kioslaverc",
              "[Proxy Settings]\nProxyType=1\nProxy Config Script=http://pac.example/p.pac\n");
    DesktopProxySnapshot before = snapshot_desktop_proxy(box.platform).value();
    EXPECT_EQ(before.values,
              (std::vector<std::pair<std::string, std::string>>{
                  {"ProxyType", "1"}, {"Proxy Config Script", "http://pac.example/p.pac"}}));
    auto set = set_desktop_proxy(targets_of(box), box.platform);
    ASSERT_TRUE(set.ok()) << set.error().message;
    EXPECT_EQ(coverage(targets_of(box), box.platform).services,
              (std::vector<ServiceCoverage>{{"kde", true}}));
    ASSERT_TRUE(restore_desktop_proxy(before, box.platform).ok());
    // Same check for KDE: the warning printed by kreadconfig5 was not carried into the restored
    // values.
    EXPECT_EQ(kioslaverc(box).find("GLib"), std::string::npos) << kioslaverc(box);
    ASSERT_TRUE(clear_pac(box.platform).ok());
  }
  {  // a tool that fails: its message is told in the failure
    Sandbox box;
    // get prints 'none' so detection passes, and set fails. The failure keeps both lines of
    // standard error, the GLib one included, joined by a newline.
    box.stub("gsettings",
             "echo 'GLib-GIO-DEBUG: loaded' >&2\n[ \"$1\" = set ] && { echo 'read-only key' >&2; "
             "exit 1; }\n[ \"$1\" = get ] && echo \"'none'\"\nexit 0");
    auto set = set_desktop_proxy(targets_of(box), box.platform);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message,
              "gsettings set autoconfig-url failed: GLib-GIO-DEBUG: loaded\nread-only key");
  }
}

TEST(DesktopProxy, NoUsableDesktopGivesReasonBlankLineAndInstructions) {
  // Every reason is followed by a blank line and these lines, which give both the PAC URL and an
  // export line.
  const std::string instructions =
      std::string(
          "Set your session or browser proxy to automatic configuration with this URL:\n"
          "    ") +
      kPac1000 +
      "\nOr export a proxy for the programs you want covered:\n"
      "    export https_proxy=http://127.0.0.1:23000\n"
      "Quorvel reads that variable and will report the surface as covered; it never sets it for "
      "you, because it belongs to your shell profile rather than to us.";
  struct Case {
    const char* name;
    void (*setup)(Sandbox&);
    const char* reason;
  };
  // A tool present without its desktop gets a reason naming that tool. A KDE session with no
  // kwriteconfig gets the general reason naming both tools looked for.
  const Case cases[] = {
      {"gsettings outside GNOME", [](Sandbox& b) { gsettings_without_schema(b); },
       "gsettings is present but org.gnome.system.proxy is not \u2014 this is not a GNOME "
       "desktop (glib installs gsettings anywhere)."},
      {"kwriteconfig outside KDE", [](Sandbox& b) { b.allow_all({"kwriteconfig5"}); },
       "kwriteconfig is present but this is not a running KDE session, so KDE's proxy settings "
       "would not be read."},
      {"KDE session without kwriteconfig",
       [](Sandbox& b) { b.set_env("KDE_FULL_SESSION", "true"); },
       "No desktop proxy configuration this agent can set was found (looked for GNOME gsettings "
       "and KDE kwriteconfig)."},
  };
  for (const Case& c : cases) {
    Sandbox box;
    c.setup(box);
    auto result = set_desktop_proxy(targets_of(box), box.platform);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, std::string(c.reason) + "\n\n" + instructions) << c.name;
    EXPECT_TRUE(clear_pac(box.platform).ok()) << c.name;  // nothing to clear
    // No back-end is usable, so coverage lists no service at all, not even one marked false.
    EXPECT_TRUE(coverage(targets_of(box), box.platform).services.empty()) << c.name;
  }
}

TEST(Coverage, ProxyVariablesAddACoveredEnvEntry) {
  Sandbox box;
  box.allow_all({"gsettings"});
  box.set_env("http_proxy", "http://proxy.example:3128");
  box.set_env("HTTPS_PROXY", "http://127.0.0.1:23000/");
  Coverage c = coverage(targets_of(box), box.platform);
  // gnome is listed but not covered because nothing was set. The env entry comes from a proxy
  // variable matching the agent's proxy address.
  EXPECT_EQ(c.services, (std::vector<ServiceCoverage>{{"gnome", false}, {"env", true}}));

  // The PAC port is not the proxy; nor is [::1] or localhost where the agent does not
  // listen (another user may).
  for (const char* value :
       {"http://127.0.0.1:23001/", "http://[::1]:23000", "http://localhost:23000"}) {
    // Each value differs from the address above only in port or host spelling. Each drops the env
    // entry, even though http_proxy still names another host.
    box.set_env("HTTPS_PROXY", value);
    EXPECT_EQ(coverage(targets_of(box), box.platform).services,
              (std::vector<ServiceCoverage>{{"gnome", false}}))
        << value;
  }
}

}  // namespace
}  // namespace qvn::intercept
