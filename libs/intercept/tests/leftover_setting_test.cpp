// A setting left naming this user's PAC address is turned off; one that names anything else is
// not touched. The real gsettings (keyfile back-end) and kwriteconfig5/kreadconfig5 run in a
// throwaway HOME.
#include <gtest/gtest.h>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/intercept/desktop.hpp"
#include "qvnimbrel/intercept/leftover_setting.hpp"
#include "qvnimbrel/intercept/tools.hpp"
#include "sandbox.hpp"

namespace qvn::intercept {
namespace {

using testing::Sandbox;

const std::string kOurs = qvn::config::pac_url(1000);

void gsettings_set(Sandbox& box, const std::string& key, const std::string& value) {
  ASSERT_TRUE(
      run_tool("gsettings", {"set", "org.gnome.system.proxy", key, value}, box.platform).success);
}

// GVariant text of a string: between single quotes.
std::string gvariant_text(std::string_view text) {
  std::string out(1, '\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

std::string gsettings_get(Sandbox& box, const std::string& key) {
  return std::string(qvn::text::trim(
      run_tool("gsettings", {"get", "org.gnome.system.proxy", key}, box.platform).output));
}

TEST(LeftoverSetting, GnomeSettingIsTurnedOffOnlyWhenItNamesThisUsersPacAddress) {
  struct Case {
    const char* mode;
    std::string url;
    bool cleared;
  };
  const Case cases[] = {
      {"auto", kOurs, true},
      // Another user's address, an address of the same port for another uid, a manual proxy
      // that keeps an old URL, and a setting already off: none of them is ours to change.
      {"auto", qvn::config::pac_url(1001), false},
      {"auto", "http://127.0.0.1:23001/u/5000/proxy.pac", false},
      {"auto", kOurs + "x", false},
      {"manual", kOurs, false},
      {"none", kOurs, false},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.allow_all({"gsettings"});
    gsettings_set(box, "autoconfig-url", c.url);
    gsettings_set(box, "mode", c.mode);
    auto result = clear_setting_naming(kOurs, box.platform);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, c.cleared) << c.mode << " " << c.url;
    EXPECT_EQ(gsettings_get(box, "mode"), gvariant_text(c.cleared ? "none" : c.mode)) << c.url;
    EXPECT_EQ(gsettings_get(box, "autoconfig-url"), gvariant_text(c.cleared ? "" : c.url));
  }
}

TEST(LeftoverSetting, KdeSettingNamingThisUsersPacAddressIsTurnedOff) {
  for (const std::string& url : {kOurs, qvn::config::pac_url(1001)}) {
    Sandbox box;
    box.stub("gsettings", "exit 1");
    box.allow_all({"kwriteconfig5", "kreadconfig5"});
    box.set_env("KDE_FULL_SESSION", "true");
    ASSERT_TRUE(set_desktop_proxy({url, box.ca_cert(), box.ca_key()}, box.platform).ok());
    auto result = clear_setting_naming(kOurs, box.platform);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, url == kOurs) << url;
    const DesktopProxySnapshot after = snapshot_desktop_proxy(box.platform).value();
    EXPECT_EQ(after.values, (std::vector<std::pair<std::string, std::string>>{
                                {"ProxyType", url == kOurs ? "0" : "2"},
                                {"Proxy Config Script", url == kOurs ? "" : url}}))
        << url;
  }
}

TEST(LeftoverSetting, AFailedTurnOffIsAnError) {
  Sandbox box;
  box.stub("gsettings",
           "case \"$1\" in --version) exit 0;; get) case \"$3\" in mode) echo \"'auto'\";; "
           "*) echo \"" +
               gvariant_text(kOurs) +
               "\";; esac; exit 0;; esac\necho 'the desktop refused' >&2; exit 1");
  auto result = clear_setting_naming(kOurs, box.platform);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("the desktop refused"), std::string::npos)
      << result.error().message;
}

}  // namespace
}  // namespace qvn::intercept
