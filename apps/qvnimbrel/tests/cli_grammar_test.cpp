/*
 * Checks parse_command_line against fixed defaults: rejected command lines, how values and
 * defaults are converted, and the help and version texts. An outcome with an exit_status means
 * parsing ended there, with its text in out or err; one without it carries args for the named
 * command to run.
 */
#include "cli_grammar.hpp"

#include <gtest/gtest.h>

namespace qvn::cli {
namespace {

// The listen address and proxy-port text are the defaults the tests below expect to see when the
// options are absent.
const CliDefaults kDefaults{"127.0.0.1:23000", "23000", "https://dashboard.example"};

ParseOutcome parse(std::vector<std::string> args) {
  return parse_command_line(args, kDefaults);
}

TEST(CliGrammar, UsageErrorsExitTwoWithAUsageLineOnStderr) {
  // Out-of-range ports, a host name, a missing port, unbracketed IPv6, a leading-zero octet, an
  // option before the command, an unknown command, a missing value, a value on a flag, a repeated
  // flag, an extra argument, an option the command lacks and help for an unknown topic.
  const std::vector<std::vector<std::string>> cases = {
      {"status", "--proxy-port", "65536"},
      {"status", "--proxy-port", "-1"},
      {"proxy", "--listen", "localhost:8080"},
      {"proxy", "--listen", "127.0.0.1"},
      {"proxy", "--listen", "::1:80"},
      {"proxy", "--listen", "01.2.3.4:80"},
      {"--listen", "127.0.0.1:1", "proxy"},
      {"bogus"},
      {"proxy", "--base-url"},
      {"start", "--yes=1"},
      {"start", "-V"},
      {"start", "--yes", "--yes"},
      {"ports", "extra"},
      {"login", "--listen", "127.0.0.1:1"},
      {"help", "bogus"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    ASSERT_TRUE(r.exit_status) << args[0];
    EXPECT_EQ(*r.exit_status, 2) << args[0];
    // A usage error writes nothing to stdout; stderr holds both the error line and a usage line.
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("error: "), std::string::npos);
    EXPECT_NE(r.err.find("Usage: qvnimbrel"), std::string::npos) << r.err;
  }
}

TEST(CliGrammar, ValuesAndDefaultsAreConverted) {
  auto r = parse({"proxy"});
  ASSERT_FALSE(r.exit_status);
  EXPECT_EQ(r.args.command, "proxy");
  ASSERT_TRUE(r.args.listen);
  EXPECT_EQ(r.args.listen->text(), "127.0.0.1:23000");
  EXPECT_FALSE(r.args.base_url);  // absent, not empty

  // Both the `=` form and a separate value are accepted, the IPv6 address is written back in its
  // short form, and an empty --base-url= is kept as an empty string.
  r = parse({"proxy", "--listen=[0:0::1]:9000", "--base-url=", "--api-key", "k"});
  ASSERT_FALSE(r.exit_status) << r.err;
  EXPECT_EQ(r.args.listen->text(), "[::1]:9000");
  EXPECT_EQ(r.args.base_url, std::optional<std::string>(""));
  EXPECT_EQ(r.args.api_key, std::optional<std::string>("k"));

  r = parse({"status"});
  EXPECT_EQ(r.args.proxy_port, 23000);
  // Port 0 is accepted, while 65536 and -1 above are usage errors.
  r = parse({"status", "--proxy-port", "0"});
  ASSERT_FALSE(r.exit_status);
  EXPECT_EQ(r.args.proxy_port, 0);

  r = parse({"start", "--yes", "--proxy-only"});
  ASSERT_FALSE(r.exit_status);
  EXPECT_TRUE(r.args.proxy_only);
  // start has no listen default, unlike proxy.
  EXPECT_FALSE(r.args.listen);

  r = parse({"login", "--local", "--base-url", "http://x"});
  ASSERT_FALSE(r.exit_status);
  EXPECT_TRUE(r.args.local);
  EXPECT_EQ(r.args.base_url, std::optional<std::string>("http://x"));

  r = parse({"test-browser"});
  EXPECT_EQ(r.args.url, kDefaultTestUrl);
}

TEST(CliGrammar, VersionAndHelpGoToStdoutWithStatusZero) {
  // No arguments is not an error: no exit status and an empty command, so what to do is left to
  // the caller.
  auto none = parse({});
  EXPECT_FALSE(none.exit_status);
  EXPECT_TRUE(none.args.command.empty());

  for (const auto& flag : {"--version", "-V"}) {
    auto r = parse({flag});
    ASSERT_TRUE(r.exit_status);
    EXPECT_EQ(*r.exit_status, 0);
    EXPECT_EQ(r.out, "qvnimbrel 0.8.2\n");
  }
  const std::string summary =
      "Start protection: enable the OS interceptor, then daemonize the proxy";
  const std::string idempotent = "Idempotent — if the proxy is already listening it no-ops.";
  // `start --help` and `help start` give the same long text, the summary followed by its longer
  // paragraph.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"start", "--help"}, {"help", "start"}}) {
    auto r = parse(args);
    ASSERT_TRUE(r.exit_status);
    EXPECT_EQ(*r.exit_status, 0);
    EXPECT_NE(r.out.find(summary + ".\n\n" + idempotent), std::string::npos) << r.out;
  }
  // -h gives the short form, the summary without the long paragraph.
  auto short_help = parse({"start", "-h"});
  EXPECT_NE(short_help.out.find(summary), std::string::npos);
  EXPECT_EQ(short_help.out.find("Idempotent"), std::string::npos);

  auto top = parse({"-h"});
  EXPECT_NE(top.out.find("  test-browser  Launch a throwaway browser"), std::string::npos)
      << top.out;
  // The command list is printed with proxy before uninstall.
  EXPECT_LT(top.out.find("  proxy "), top.out.find("  uninstall "));
  auto status_help = parse({"status", "--help"});
  EXPECT_NE(status_help.out.find("--proxy-port <PROXY_PORT>"), std::string::npos);
  EXPECT_NE(status_help.out.find("[default: 23000]"), std::string::npos);
}

}  // namespace
}  // namespace qvn::cli
