// The small text rules of interception set-up, as case tables.
#include <gtest/gtest.h>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/intercept/coverage.hpp"
#include "qvnimbrel/intercept/trust.hpp"

namespace qvn::intercept {
namespace {

TEST(ProxyEnvHost, LoopbackHostAndExactProxyPort) {
  using H = ProxyEnvHost;
  struct Case {
    const char* value;
    ProxyEnvHost expected;
  };
  const Case cases[] = {
      {"http://localhost:23000/", H::localhost},
      {"127.0.0.1:23000", H::ipv4},
      {"HTTP://127.0.0.1:23000///", H::ipv4},
      {"http://user:secret@[::1]:23000", H::ipv6},
      {"  http://LOCALHOST:23000/some/path  ", H::localhost},
      {"socks5://::1:23000", H::ipv6},
      {"http://127.0.0.1:+23000", H::ipv4},
      {"http://127.0.0.1:023000", H::ipv4},
      {"http://127.0.0.1:23001", H::none},  // the PAC port
      {"http://[::1]:23001", H::none},
      {"http://10.0.0.5:23000", H::none},
      {"http://localhost", H::none},
      {"http://127.0.0.2:23000", H::none},
      {"http://localhost.example:23000", H::none},
      {"http://[::ffff:127.0.0.1]:23000", H::none},
      {"http://127.0.0.1:++23000", H::none},
      {"http://127.0.0.1:-23000", H::none},
      {"http://127.0.0.1:", H::none},
      {"http://127.0.0.1:88536", H::none},  // beyond 16 bits, even though it wraps to 23000
      {"http://127.0.0.1:23000x", H::none},
      {"", H::none},
      {"///", H::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_env_host(c.value, 23000), c.expected) << c.value;
  }
}

TEST(CertutilListsNickname, WholeNicknameOnly) {
  const std::string header =
      "\nCertificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n\n";
  struct Case {
    std::string listing;
    bool expected;
  };
  const Case cases[] = {
      {header + "quorvel-nimbrel                                              C,,  \n", true},
      {header + "quorvel-nimbrel-old    C,,\n", false},
      {header + "  quorvel-nimbrel\tC,,\r\n", true},
      {"quorvel-nimbrel", true},
      {"quorvel-nimbrel\r\nother", true},
      {header + "other-ca    C,,\nquorvel-nimbrelx C,,\n", false},
      {header, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certutil_lists_nickname(c.listing, "quorvel-nimbrel"), c.expected) << c.listing;
  }
}

TEST(ParseProfilesIni, ProfileSectionsWithPaths) {
  const char* ini =
      "[Install4F96D1932A9F858E]\r\nDefault=abc.default\r\nLocked=1\r\n\r\n"
      "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\n\n"
      "[Profile1]\n  Path = ignored because of the space\nPath=/data/ff  \nIsRelative= 0 \n"
      "[General]\nPath=not-a-profile\n"
      "[profileX]\npath=lower-case-key-ignored\n"
      "[PROFILE2]\nIsRelative=0\nIsRelative=yes\nPath=later\n"
      "[Profile3]\nName=no path\n";
  const std::vector<ProfileEntry> expected = {
      {"abc.default", true}, {"/data/ff", false}, {"later", true}};
  EXPECT_EQ(parse_profiles_ini(ini), expected);
  EXPECT_TRUE(parse_profiles_ini("").empty());
  EXPECT_TRUE(parse_profiles_ini("Path=outside-any-section\n").empty());
}

TEST(NssToolsHint, RowsFromOsRelease) {
  struct Case {
    const char* os_release;
    const char* package;
    const char* command;
  };
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", "libnss3-tools",
       "sudo apt install libnss3-tools"},
      {"ID=debian\n", "libnss3-tools", "sudo apt install libnss3-tools"},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", "mozilla-nss-tools",
       "sudo zypper install mozilla-nss-tools"},
      {"ID=manjaro\nID_LIKE=arch\n", "nss", "sudo pacman -S nss"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "nss-tools", "sudo dnf install nss-tools"},
      {"ID='Fedora'\n", "nss-tools", "sudo dnf install nss-tools"},
      // Words, not substrings: "archlinux" is no "arch".
      {"ID=archlinux\n", "your distribution's NSS tools package",
       "install the package providing `certutil` (often nss-tools or libnss3-tools)"},
      {"", "your distribution's NSS tools package",
       "install the package providing `certutil` (often nss-tools or libnss3-tools)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nss_tools_hint(c.os_release), (NssToolsHint{c.package, c.command})) << c.os_release;
  }
}

TEST(OsReleaseValue, FirstMatchingLineUnquotedLowerCased) {
  const char* text =
      "VERSION_ID=\"12\"\n  ID = spaced\nID=\"'Debian'\"\nID=second\nID_LIKE=\nIDX=no\n";
  EXPECT_EQ(os_release_value(text, "ID"), "debian");
  EXPECT_EQ(os_release_value(text, "VERSION_ID"), "12");
  EXPECT_EQ(os_release_value(text, "ID_LIKE"), "");
  EXPECT_EQ(os_release_value(text, "NAME"), "");
  EXPECT_TRUE(contains_word(" suse\topensuse ", "opensuse"));
  EXPECT_FALSE(contains_word("opensuse-leap", "suse"));
}

TEST(CoverageJson, KeyOrderAndValues) {
  Coverage c;
  EXPECT_EQ(*write_json(coverage_to_json(c)),
            R"({"ca_trusted":false,"services":[],"proxy_listening":false,"pac_serving":false})");
  c.ca_trusted = true;
  c.services = {{"gnome", false}, {"env", true}};
  c.proxy_listening = true;
  c.pac_serving = true;
  EXPECT_EQ(*write_json(coverage_to_json(c)),
            R"({"ca_trusted":true,"services":[{"service":"gnome","covered":false},)"
            R"({"service":"env","covered":true}],"proxy_listening":true,"pac_serving":true})");
}

}  // namespace
}  // namespace qvn::intercept
