// Certificate trust and its removal with the real certutil on databases made in a
// throwaway HOME; the system store is a file inside the sandbox and `id`, `sudo` and
// `update-ca-certificates` are stubs, so the machine's own trust is never touched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/coverage.hpp"
#include "qvnimbrel/intercept/tools.hpp"
#include "qvnimbrel/intercept/trust.hpp"
#include "qvnimbrel/intercept/uninstall.hpp"
#include "sandbox.hpp"

namespace qvn::intercept {
namespace {

namespace fs = std::filesystem;
using qvn::testing::read_bytes;
using testing::Sandbox;

InterceptTargets targets_of(const Sandbox& box) {
  return {qvn::config::pac_url(1000), box.ca_cert(), box.ca_key()};
}

// GNOME (keyfile) so the desktop step succeeds, and the real certutil.
void desktop_with_nss(Sandbox& box) {
  box.allow_all({"gsettings", "certutil"});
}

fs::path user_db_dir(const Sandbox& box) {
  return box.home() / ".pki/nssdb";
}

std::string listing(const Sandbox& box, const std::string& db) {
  return run_tool("certutil", {"-d", db, "-L"}, box.platform).output;
}

bool lists_ca(const Sandbox& box, const std::string& db) {
  std::string out = listing(box, db);
  return certutil_lists_nickname(out, "quorvel-nimbrel") && out.find("C,,") != std::string::npos;
}

fs::path make_profile(Sandbox& box, const fs::path& dir) {
  fs::create_directories(dir);
  ToolOutput made =
      run_tool("certutil", {"-d", "sql:" + dir.string(), "-N", "--empty-password"}, box.platform);
  EXPECT_TRUE(made.success) << made.output;
  return dir;
}

const char* kSystemWide =
    "the interception CA is STILL TRUSTED system-wide after uninstall. Removing it from the "
    "system store needs root \u2014 run: sudo rm ";

// The warning a removal ended with; nothing when it succeeded.
std::optional<std::string> warning_of(const Result<void>& removed) {
  if (removed) return std::nullopt;
  return removed.error().message;
}

std::string by_hand(const Sandbox& box) {
  return "the interception CA is STILL TRUSTED after uninstall. Remove it by hand before "
         "trusting this machine again: certutil -d sql:$HOME/.pki/nssdb -D -n quorvel-nimbrel, "
         "and check " +
         box.platform.system_store_file.string() + " is gone.";
}

TEST(FirefoxProfiles, ThreeRootsOnlyWithCert9DbAndNoRepeats) {
  Sandbox box;
  box.allow_all({"certutil"});
  const fs::path root1 = box.home() / ".mozilla/firefox";
  const fs::path root3 = box.home() / ".var/app/org.mozilla.firefox/.mozilla/firefox";
  fs::path shared = make_profile(box, box.root() / "data/ff");
  make_profile(box, root1 / "abc.default");
  make_profile(box, root3 / "flat.default");
  fs::create_directories(root1 / "empty.profile");  // no cert9.db: skipped
  box.write(root1 / "profiles.ini",
            "[Install1]\nDefault=abc.default\n[Profile0]\nPath=abc.default\nIsRelative=1\n"
            "[Profile1]\nPath=" +
                shared.string() +
                "\nIsRelative=0\n"
                "[Profile2]\nPath=empty.profile\n");
  box.write(box.home() / "snap/firefox/common/.mozilla/firefox/profiles.ini",
            "[Profile0]\nPath=" + shared.string() + "\nIsRelative=0\n");
  box.write(root3 / "profiles.ini", "[Profile0]\nPath=flat.default\n");

  const std::vector<std::string> expected = {"sql:" + (root1 / "abc.default").string(),
                                             "sql:" + shared.string(),
                                             "sql:" + (root3 / "flat.default").string()};
  EXPECT_EQ(firefox_profiles(box.platform), expected);
  EXPECT_EQ(user_nss_db(box.platform), "sql:" + user_db_dir(box).string());

  box.unset_env("HOME");
  EXPECT_TRUE(firefox_profiles(box.platform).empty());
  EXPECT_EQ(user_nss_db(box.platform), std::nullopt);
}

TEST(EnableInterception, TrustsTheUserDbAndFirefoxProfilesAndUninstallRemovesThem) {
  Sandbox box;
  desktop_with_nss(box);
  box.stub("update-ca-certificates", "exit 0");
  fs::path profile = make_profile(box, box.home() / ".mozilla/firefox/abc.default");
  box.write(profile.parent_path() / "profiles.ini", "[Profile0]\nPath=abc.default\n");
  const std::string user_db = "sql:" + user_db_dir(box).string();
  const std::string ff_db = "sql:" + profile.string();
  EXPECT_FALSE(nss_trusts_ca(box.platform));  // no user database yet

  ASSERT_TRUE(enable_interception(targets_of(box), box.platform).ok());
  EXPECT_TRUE(fs::exists(user_db_dir(box) / "cert9.db"));
  EXPECT_TRUE(lists_ca(box, user_db)) << listing(box, user_db);
  EXPECT_TRUE(lists_ca(box, ff_db)) << listing(box, ff_db);
  EXPECT_TRUE(nss_trusts_ca(box.platform));
  EXPECT_TRUE(coverage(targets_of(box), box.platform).ca_trusted);
  // Not root: the system store is left alone.
  EXPECT_FALSE(fs::exists(box.platform.system_store_file));
  EXPECT_TRUE(box.calls("update-ca-certificates").empty());
  // Running it again repeats every step and still succeeds.
  ASSERT_TRUE(enable_interception(targets_of(box), box.platform).ok());

  EXPECT_EQ(warning_of(uninstall_interception(box.platform)), std::nullopt);
  EXPECT_FALSE(certutil_lists_nickname(listing(box, user_db), "quorvel-nimbrel"));
  EXPECT_FALSE(certutil_lists_nickname(listing(box, ff_db), "quorvel-nimbrel"));
  EXPECT_FALSE(coverage(targets_of(box), box.platform).ca_trusted);
  EXPECT_NE(read_bytes(box.home() / ".config/glib-2.0/settings/keyfile").find("mode='none'"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(box.ca_cert()));  // the CA files stay
}

TEST(EnableInterception, OnlyOneMissingDatabaseEntryMakesTheCaUntrusted) {
  Sandbox box;
  desktop_with_nss(box);
  fs::path profile = make_profile(box, box.home() / ".mozilla/firefox/p.default");
  box.write(profile.parent_path() / "profiles.ini", "[Profile0]\nPath=p.default\n");
  ASSERT_TRUE(enable_interception(targets_of(box), box.platform).ok());
  ASSERT_TRUE(run_tool("certutil", {"-d", "sql:" + profile.string(), "-D", "-n", "quorvel-nimbrel"},
                       box.platform)
                  .success);
  EXPECT_FALSE(nss_trusts_ca(box.platform));
  EXPECT_TRUE(nss_missing_ca({"sql:" + user_db_dir(box).string(), "sql:" + profile.string()},
                             box.platform));
  EXPECT_FALSE(nss_missing_ca({"sql:" + user_db_dir(box).string()}, box.platform));
  // certutil gone: nothing can be listed, so nothing counts as trusted ...
  fs::remove(box.root() / "tools/certutil");
  EXPECT_FALSE(coverage(targets_of(box), box.platform).ca_trusted);
  // ... unless the system-store file exists.
  box.write(box.platform.system_store_file.lexically_relative(box.root()), "pem");
  EXPECT_TRUE(coverage(targets_of(box), box.platform).ca_trusted);
}

TEST(EnableInterception, AFailedFirefoxProfileOnlyWarns) {
  Sandbox box;
  desktop_with_nss(box);
  const fs::path root = box.home() / ".mozilla/firefox";
  box.write(root / "broken/cert9.db", "not a database");
  box.write(root / "profiles.ini", "[Profile0]\nPath=broken\n");
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  qvn::log::init("warn", sink);
  auto result = enable_interception(targets_of(box), box.platform);
  qvn::log::init("off", stderr);
  ASSERT_TRUE(result.ok()) << result.error().message;
  std::fflush(sink);
  std::rewind(sink);
  std::string logged;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) logged.append(buf, n);
  std::fclose(sink);
  EXPECT_NE(logged.find("qvnimbrel_intercept::linux"), std::string::npos) << logged;
  EXPECT_NE(logged.find("certutil -A failed for a Firefox profile: "), std::string::npos);
  EXPECT_NE(logged.find("sql:" + (root / "broken").string()), std::string::npos) << logged;
  EXPECT_TRUE(lists_ca(box, "sql:" + user_db_dir(box).string()));
}

TEST(EnableInterception, StepsThatEndItEarly) {
  {  // the desktop error comes back unchanged and nothing is trusted
    Sandbox box;
    box.allow_all({"certutil"});
    auto result = enable_interception(targets_of(box), box.platform);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message.rfind("No desktop proxy configuration", 0), 0u);
    EXPECT_FALSE(fs::exists(user_db_dir(box)));
  }
  {  // no CA certificate yet: success without trusting anything
    Sandbox box;
    desktop_with_nss(box);
    box.record("certutil");
    InterceptTargets t = targets_of(box);
    t.ca_cert = box.root() / "missing.pem";
    EXPECT_TRUE(enable_interception(t, box.platform).ok());
    EXPECT_TRUE(box.calls("certutil").empty());
  }
  {  // HOME unset
    Sandbox box;
    // A GNOME that reads as this user's PAC script once set (the real one would use the
    // home of the password database without HOME).
    box.stub("gsettings",
             "[ \"$1\" = get ] && [ \"$3\" = mode ] && echo \"'auto'\"\n"
             "[ \"$1\" = get ] && [ \"$3\" = autoconfig-url ] && echo \"'" +
                 targets_of(box).pac_url + "'\"\nexit 0");
    box.allow_all({"certutil"});
    box.unset_env("HOME");
    auto result = enable_interception(targets_of(box), box.platform);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "HOME not set; cannot locate user NSS DB");
  }
  {  // the user database refuses the entry
    Sandbox box;
    box.allow_all({"gsettings"});
    box.stub("certutil",
             "case \" $* \" in *\" -A \"*) echo 'SEC_ERROR_READ_ONLY' >&2; exit 255;; "
             "esac\nexit 0");
    auto result = enable_interception(targets_of(box), box.platform);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "certutil -A (user NSS DB) failed: SEC_ERROR_READ_ONLY");
    // The desktop proxy set before this step is put back.
    EXPECT_EQ(run_tool("gsettings", {"get", "org.gnome.system.proxy", "mode"}, box.platform).output,
              "'none'\n");
    const std::string db = "sql:" + user_db_dir(box).string();
    const std::vector<std::string> expected = {
        "certutil [-H]", "certutil [-d] [" + db + "] [-N] [--empty-password]",
        "certutil [-d] [" + db + "] [-A] [-t] [C,,] [-n] [quorvel-nimbrel] [-i] [" +
            box.ca_cert().string() + "]"};
    EXPECT_EQ(box.calls("certutil"), expected);
  }
}

TEST(EnableInterception, WithoutCertutilNamesThePackageOfThisDistribution) {
  struct Case {
    std::optional<std::string> os_release;
    std::string tail;
  };
  const Case cases[] = {
      {"ID=ubuntu\nID_LIKE=debian\n",
       "libnss3-tools and turn protection on again \u2014 no "
       "reinstall needed:\n    sudo apt install libnss3-tools"},
      {std::nullopt,
       "your distribution's NSS tools package and turn protection on again \u2014 no reinstall "
       "needed:\n    install the package providing `certutil` (often nss-tools or "
       "libnss3-tools)"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.allow_all({"gsettings"});
    if (c.os_release) box.write("os-release", *c.os_release);
    auto result = enable_interception(targets_of(box), box.platform);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "NSS certutil not found, so browser CA trust is not configured. Install " + c.tail);
    EXPECT_FALSE(fs::exists(user_db_dir(box)));
  }
}

TEST(EnableInterception, AsRootCopiesIntoTheSystemStoreAndUpdatesIt) {
  Sandbox box;
  desktop_with_nss(box);
  box.stub("id", "echo 0");
  box.stub("update-ca-certificates", "exit 0");
  box.write(box.platform.system_store_file.lexically_relative(box.root()), "an older copy");
  // A world-writable older copy never makes the root-read copy writable by others.
  fs::permissions(box.platform.system_store_file, fs::perms(0666));
  auto done = enable_interception(targets_of(box), box.platform);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->system_store_refused, std::nullopt);
  EXPECT_EQ(read_bytes(box.platform.system_store_file), read_bytes(box.ca_cert()));
  EXPECT_EQ(fs::status(box.platform.system_store_file).permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(box.platform.system_store_file.parent_path()),
                          fs::directory_iterator()),
            1);  // replaced in one step, no temporary file left beside it
  EXPECT_EQ(box.calls("update-ca-certificates"),
            std::vector<std::string>{"update-ca-certificates"});

  box.stub("update-ca-certificates", "echo 'cannot write /etc/ssl/certs'; exit 1");
  auto failed = enable_interception(targets_of(box), box.platform);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "update-ca-certificates failed: cannot write /etc/ssl/certs");

  // A root-only file at the certificate's path may still hold more than certificates (a
  // certificate followed by a key): only certificates are published.
  box.stub("update-ca-certificates", "exit 0");
  const std::string pem = read_bytes(box.ca_cert());
  const std::string published = read_bytes(box.platform.system_store_file);
  const std::string key =
      "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n";
  for (const std::string& text : {pem + key, "user:x:0:0:user:/root:/bin/bash\n" + pem}) {
    box.write(box.ca_cert().lexically_relative(box.root()), text);
    failed = enable_interception(targets_of(box), box.platform);
    ASSERT_FALSE(failed.ok()) << text;
    EXPECT_EQ(failed.error().message, "copy CA to " + box.platform.system_store_file.string() +
                                          " failed: the file is not a PEM certificate")
        << text;
    EXPECT_EQ(read_bytes(box.platform.system_store_file), published) << text;
  }
  box.write(box.ca_cert().lexically_relative(box.root()), pem);

  box.platform.system_store_file = box.root() / "no-such-dir/quorvel-nimbrel.crt";
  failed = enable_interception(targets_of(box), box.platform);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "copy CA to " + box.platform.system_store_file.string() +
                                        " failed: No such file or directory (os error 2)");
}

// Only a CA that root alone can read and change goes into the system store: when another
// user may read or replace its key (a file or folder of theirs, or one anyone may write, or
// a link someone put in its place), every other step is done, the system store is left as it
// was, and the result says why.
TEST(EnableInterception, ACaThatIsNotRootsAloneStaysOutOfTheSystemStore) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> spoil;
    std::function<std::string(const Sandbox&)> reason;
  };
  const auto path = [](const fs::path& p) { return p.string(); };
  const std::vector<Case> cases = {
      {"certificate writable by others",
       [](Sandbox& b) { fs::permissions(b.ca_cert(), fs::perms(0666)); },
       [&](const Sandbox& b) {
         return path(fs::canonical(b.root()) / "ca.pem") +
                " can be changed by other users (mode 0666)";
       }},
      {"key readable by others", [](Sandbox& b) { fs::permissions(b.ca_key(), fs::perms(0644)); },
       [&](const Sandbox& b) {
         return path(fs::canonical(b.root()) / "ca-key.pem") + " can be read by other users";
       }},
      {"folder writable by others", [](Sandbox& b) { fs::permissions(b.root(), fs::perms(0777)); },
       [&](const Sandbox& b) {
         return path(fs::canonical(b.root())) + " can be changed by other users (mode 0777)";
       }},
      {"certificate a link to a root-only file",
       [](Sandbox& b) {
         fs::create_directory(b.root() / "private");
         fs::rename(b.ca_cert(), b.root() / "private/ca.pem");
         fs::create_symlink(b.root() / "private/ca.pem", b.ca_cert());
       },
       [&](const Sandbox& b) {
         return path(fs::canonical(b.root()) / "ca.pem") + " is a symbolic link";
       }},
      {"no key file", [](Sandbox& b) { fs::remove(b.ca_key()); },
       [&](const Sandbox& b) {
         return path(fs::canonical(b.root()) / "ca-key.pem") +
                ": No such file or directory (os error 2)";
       }},
  };
  for (const Case& c : cases) {
    Sandbox box;
    desktop_with_nss(box);
    box.stub("id", "echo 0");
    box.stub("update-ca-certificates", "exit 0");
    box.write(box.platform.system_store_file.lexically_relative(box.root()), "root's own CA");
    c.spoil(box);
    auto done = enable_interception(targets_of(box), box.platform);
    fs::permissions(box.root(), fs::perms(0700));
    ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().message;
    EXPECT_EQ(done->system_store_refused, c.reason(box)) << c.name;
    EXPECT_EQ(read_bytes(box.platform.system_store_file), "root's own CA") << c.name;
    EXPECT_TRUE(box.calls("update-ca-certificates").empty()) << c.name;
    EXPECT_TRUE(lists_ca(box, "sql:" + user_db_dir(box).string())) << c.name;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the CA files to another user";
  for (bool key : {false, true}) {
    Sandbox box;
    desktop_with_nss(box);
    box.stub("id", "echo 0");
    const fs::path file = key ? box.ca_key() : box.ca_cert();
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    auto done = enable_interception(targets_of(box), box.platform);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(done->system_store_refused, (fs::canonical(box.root()) / file.filename()).string() +
                                              " can be changed by uid 4242");
    EXPECT_FALSE(fs::exists(box.platform.system_store_file));
  }
}

TEST(EnableInterception, AFailedStepPutsBackEverythingThisCallChanged) {
  Sandbox box;
  desktop_with_nss(box);
  box.stub("id", "echo 0");
  box.stub("update-ca-certificates",
           "[ $# -eq 0 ] && { echo 'cannot write /etc/ssl/certs'; exit 1; }\nexit 0");
  ASSERT_TRUE(
      run_tool("gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"}, box.platform)
          .success);
  // The user database trusted the CA before this call; the profile did not.
  const std::string user_db = "sql:" + make_profile(box, user_db_dir(box)).string();
  ASSERT_TRUE(run_tool("certutil",
                       {"-d", user_db, "-A", "-t", "C,,", "-n", "quorvel-nimbrel", "-i",
                        box.ca_cert().string()},
                       box.platform)
                  .success);
  fs::path profile = make_profile(box, box.home() / ".mozilla/firefox/abc.default");
  box.write(profile.parent_path() / "profiles.ini", "[Profile0]\nPath=abc.default\n");

  auto result = enable_interception(targets_of(box), box.platform);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "update-ca-certificates failed: cannot write /etc/ssl/certs");
  EXPECT_EQ(run_tool("gsettings", {"get", "org.gnome.system.proxy", "mode"}, box.platform).output,
            "'manual'\n");
  EXPECT_TRUE(lists_ca(box, user_db));  // not this call's doing: it stays
  EXPECT_FALSE(certutil_lists_nickname(listing(box, "sql:" + profile.string()), "quorvel-nimbrel"));
  EXPECT_FALSE(fs::exists(box.platform.system_store_file));
  EXPECT_EQ(
      box.calls("update-ca-certificates"),
      (std::vector<std::string>{"update-ca-certificates", "update-ca-certificates [--fresh]"}));
}

TEST(UninstallInterception, SystemStoreFileAndFinalCheck) {
  const auto file_of = [](const Sandbox& b) { return b.platform.system_store_file.string(); };
  {  // not root, sudo wants a password: the file stays, the system-wide warning names the fix
    Sandbox box;
    desktop_with_nss(box);
    box.stub("sudo", "echo 'sudo: a password is required' >&2; exit 1");
    box.write("store/quorvel-nimbrel.crt", "pem");
    auto warning = warning_of(uninstall_interception(box.platform));
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(*warning, kSystemWide + file_of(box) + " && sudo update-ca-certificates --fresh");
    EXPECT_EQ(box.calls("sudo"),
              std::vector<std::string>{"sudo [-n] [rm] [-f] [" + file_of(box) + "]"});
    EXPECT_TRUE(fs::exists(file_of(box)));
  }
  {  // not root, password-less sudo: removed through sudo, store refreshed, nothing left
    Sandbox box;
    desktop_with_nss(box);
    box.allow_all({"rm"});
    box.stub("sudo", "shift; [ \"$1\" = rm ] && exec \"$@\"\nexit 0");
    box.write("store/quorvel-nimbrel.crt", "pem");
    EXPECT_EQ(warning_of(uninstall_interception(box.platform)), std::nullopt);
    const std::vector<std::string> expected = {"sudo [-n] [rm] [-f] [" + file_of(box) + "]",
                                               "sudo [-n] [update-ca-certificates] [--fresh]"};
    EXPECT_EQ(box.calls("sudo"), expected);
    EXPECT_FALSE(fs::exists(file_of(box)));
  }
  {  // root: removed directly, refreshed with --fresh
    Sandbox box;
    desktop_with_nss(box);
    box.stub("id", "echo 0");
    box.stub("update-ca-certificates", "exit 0");
    box.write("store/quorvel-nimbrel.crt", "pem");
    EXPECT_EQ(warning_of(uninstall_interception(box.platform)), std::nullopt);
    EXPECT_FALSE(fs::exists(file_of(box)));
    EXPECT_EQ(box.calls("update-ca-certificates"),
              std::vector<std::string>{"update-ca-certificates [--fresh]"});
  }
  {  // root, but the path cannot be removed (a directory): the by-hand warning
    Sandbox box;
    desktop_with_nss(box);
    box.stub("id", "echo 0");
    box.stub("update-ca-certificates", "exit 0");
    fs::create_directories(file_of(box));
    EXPECT_EQ(warning_of(uninstall_interception(box.platform)), by_hand(box));
  }
}

TEST(UninstallInterception, NssEntriesAndCertutil) {
  {  // a deletion that leaves the entry in place: the by-hand warning
    Sandbox box;
    box.allow_all({"gsettings", "certutil"});
    ASSERT_TRUE(enable_interception(targets_of(box), box.platform).ok());
    const std::string real = *qvn::find_executable("certutil", "/usr/bin:/bin");
    box.stub("certutil", "case \" $* \" in *\" -D \"*) exit 0;; esac\nexec " + real + " \"$@\"");
    EXPECT_EQ(warning_of(uninstall_interception(box.platform)), by_hand(box));
  }
  {  // removed from the user database, but a read-only profile keeps it: still trusted there
    Sandbox box;
    box.allow_all({"gsettings", "certutil"});
    fs::path profile = make_profile(box, box.home() / ".mozilla/firefox/ro.default");
    box.write(profile.parent_path() / "profiles.ini", "[Profile0]\nPath=ro.default\n");
    ASSERT_TRUE(enable_interception(targets_of(box), box.platform).ok());
    const std::string real = *qvn::find_executable("certutil", "/usr/bin:/bin");
    box.stub("certutil", "case \" $* \" in *\" sql:" + profile.string() +
                             " -D \"*) echo 'SEC_ERROR_READ_ONLY' >&2; exit 255;; esac\nexec " +
                             real + " \"$@\"");
    EXPECT_EQ(warning_of(uninstall_interception(box.platform)), by_hand(box));
    EXPECT_FALSE(lists_ca(box, "sql:" + user_db_dir(box).string()));
    EXPECT_TRUE(lists_ca(box, "sql:" + profile.string()));
    // Coverage still asks for every database, so it counts this as not trusted.
    EXPECT_FALSE(coverage(targets_of(box), box.platform).ca_trusted);
  }
  {  // no certutil and no system file: nothing can be checked, so nothing is reported
    Sandbox box;
    box.allow_all({"gsettings", "certutil"});
    ASSERT_TRUE(enable_interception(targets_of(box), box.platform).ok());
    fs::remove(box.root() / "tools/certutil");
    EXPECT_EQ(warning_of(uninstall_interception(box.platform)), std::nullopt);
  }
}

TEST(UninstallInterception, WhatCannotBeClearedOrCheckedIsNamed) {
  {  // the desktop proxy stays set: that is reported with the tool's output
    Sandbox box;
    box.stub("gsettings", "[ \"$1\" = set ] && { echo 'read-only key' >&2; exit 1; }\nexit 0");
    EXPECT_EQ(warning_of(uninstall_interception(box.platform)),
              "could not clear the desktop proxy setting: gsettings set mode failed: read-only "
              "key; gsettings set autoconfig-url failed: read-only key");
  }
  // Databases whose listing fails and profiles that cannot be read are not clean.
  Sandbox box;
  desktop_with_nss(box);
  ASSERT_TRUE(enable_interception(targets_of(box), box.platform).ok());
  const fs::path root = box.home() / ".mozilla/firefox";
  box.write(root / "broken/cert9.db", "not a database");
  fs::create_directories(root / "loop");
  fs::create_symlink("cert9.db", root / "loop/cert9.db");
  box.write(root / "profiles.ini", "[Profile0]\nPath=broken\n[Profile1]\nPath=loop\n");
  const fs::path snap_ini = box.home() / "snap/firefox/common/.mozilla/firefox/profiles.ini";
  fs::create_directories(snap_ini);

  auto warning = warning_of(uninstall_interception(box.platform));
  ASSERT_TRUE(warning.has_value());
  const std::string not_cleaned = "the CA may still be trusted in ";
  for (const std::string& part :
       {not_cleaned + (root / "broken").string() + ", which was not cleaned: certutil -L failed: ",
        not_cleaned + (root / "loop").string() +
            ", which was not cleaned: cannot be read: Too many levels of symbolic links (os "
            "error 40)",
        not_cleaned + snap_ini.string() +
            ", which was not cleaned: cannot be read: Is a directory (os error 21)"}) {
    EXPECT_NE(warning->find(part), std::string::npos) << part << "\n" << *warning;
  }
  EXPECT_EQ(warning->find("STILL TRUSTED"), std::string::npos) << *warning;
  EXPECT_FALSE(lists_ca(box, "sql:" + user_db_dir(box).string()));  // what could go, went
}

// A path that cannot be looked at (here: behind a link that leads to itself) may still be
// there: it is never read as absent, and what could not be checked is named.
TEST(PathsThatCannotBeLookedAt, AreNeverTakenForAbsent) {
  const auto loop = [](const fs::path& at) {
    fs::remove_all(at);
    fs::create_symlink(at.filename(), at);
  };
  const std::string looped =
      " could not be checked (Too many levels of symbolic links (os "
      "error 40))";
  {  // the system store copy: its removal is tried, the removal fails, the root step is left
    Sandbox box;
    desktop_with_nss(box);
    box.stub("sudo", "exit 1");
    loop(box.root() / "store");
    const std::string file = box.platform.system_store_file.string();
    EXPECT_EQ(warning_of(uninstall_interception(box.platform)),
              "the CA may still be trusted system-wide: " + file + looped);
    EXPECT_EQ(box.calls("sudo"), std::vector<std::string>{"sudo [-n] [rm] [-f] [" + file + "]"});
    EXPECT_EQ(root_removal_step(box.platform),
              "sudo rm " + file + " && sudo update-ca-certificates --fresh");
  }
  {  // the CA certificate, when trust is set up: nothing trusted, the desktop put back
    Sandbox box;
    desktop_with_nss(box);
    box.record("certutil");
    InterceptTargets t = targets_of(box);
    loop(box.root() / "ca-dir");
    t.ca_cert = box.root() / "ca-dir/ca.pem";
    auto result = enable_interception(t, box.platform);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "the CA certificate " + t.ca_cert.string() + looped);
    EXPECT_EQ(box.calls("certutil"), std::vector<std::string>{});
    EXPECT_EQ(run_tool("gsettings", {"get", "org.gnome.system.proxy", "mode"}, box.platform).output,
              "'none'\n");
  }
  {  // the user database: never made anew over what may be there
    Sandbox box;
    desktop_with_nss(box);
    box.record("certutil");
    fs::create_directories(user_db_dir(box));
    loop(user_db_dir(box) / "cert9.db");
    auto result = enable_interception(targets_of(box), box.platform);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "the user NSS DB " + (user_db_dir(box) / "cert9.db").string() + looped);
    EXPECT_EQ(box.calls("certutil"), std::vector<std::string>{"certutil [-H]"});
  }
  {  // HOME itself: whose it is cannot be told, so nothing in it is changed
    Sandbox box;
    desktop_with_nss(box);
    const fs::path home = box.root() / "looped-home";
    loop(home);
    box.set_env("HOME", home.string());
    EXPECT_EQ(warning_of(uninstall_interception(box.platform)),
              "refusing to change " + home.string() +
                  ": whose it is could not be checked (Too many levels of symbolic links (os "
                  "error 40))");
    EXPECT_EQ(box.calls(), std::vector<std::string>{});
  }
}

// Run by root for a HOME that belongs to someone else (start or uninstall through sudo with
// the user's environment), nothing in that HOME is followed: not a link (which its owner may
// swap at any moment, after any check), not a profiles.ini path. The run is refused before
// it changes anything, the desktop setting included.
TEST(HomeOfAnotherUser, NothingInItIsTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give HOME to another user";
  Sandbox box;
  desktop_with_nss(box);
  const fs::path victim_db = make_profile(box, box.root() / "victim/nssdb");
  const fs::path victim_ff = make_profile(box, box.root() / "victim-ff");
  fs::create_symlink(box.root() / "victim", box.home() / ".pki");
  const fs::path root = box.home() / ".mozilla/firefox";
  box.write(root / "profiles.ini", "[Profile0]\nPath=" + victim_ff.string() + "\nIsRelative=0\n");
  ASSERT_TRUE(run_tool("certutil",
                       {"-d", "sql:" + victim_ff.string(), "-A", "-t", "C,,", "-n",
                        "quorvel-nimbrel", "-i", box.ca_cert().string()},
                       box.platform)
                  .success);
  ASSERT_EQ(::chown(box.home().c_str(), 4242, 4242), 0);

  const std::string refused = "refusing to change " + box.home().string() +
                              ": it belongs to uid 4242, not to this process (uid 0); run this "
                              "as the owner of " +
                              box.home().string();
  auto result = enable_interception(targets_of(box), box.platform);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, refused);
  EXPECT_FALSE(lists_ca(box, "sql:" + victim_db.string()));
  EXPECT_FALSE(fs::exists(box.home() / ".config"));  // no desktop setting either
  EXPECT_EQ(box.calls(), std::vector<std::string>{});

  EXPECT_EQ(warning_of(uninstall_interception(box.platform)), refused);
  EXPECT_TRUE(lists_ca(box, "sql:" + victim_ff.string()));

  // HOME's owner may keep a profile anywhere.
  ASSERT_EQ(::chown(box.home().c_str(), 0, 0), 0);
  EXPECT_EQ(firefox_profiles(box.platform), std::vector<std::string>{"sql:" + victim_ff.string()});
}

}  // namespace
}  // namespace qvn::intercept
