/*
 * Checks the PAC side of the pipeline without sockets: the exact script build_pac_script writes
 * for a ServerPorts and a list of hosts, how route_pac_request sorts a method and target against
 * this user's pac_path, and the bytes pac_reply_for returns for a raw request. The tests share no
 * state; each builds its own path from a uid.
 */
#include <gtest/gtest.h>

#include "qvnimbrel/pipeline/pac.hpp"

using namespace qvn::pipeline;

TEST(PacScript, ExactText) {
  // Uid 1000 shows up in the owner line, 9999 as the proxy and 23002 as the extension route, while
  // 23001 appears nowhere in the script text.
  ServerPorts ports{1000, 9999, 23001, 23002};
  std::string script = build_pac_script(ports, {"a.example", "b.example"});
  // Each host gets an exact and a subdomain-wildcard match, in the order given, ahead of the fixed
  // search-URL patterns; anything else goes DIRECT.
  EXPECT_EQ(script,
            "function FindProxyForURL(url, host) {\n"
            "  // quorvel-user: 1000\n"
            "  if (host == \"nimbrel-extension.invalid\")\n"
            "    return \"PROXY 127.0.0.1:23002\";\n"
            "  if (shExpMatch(host, \"a.example\") || shExpMatch(host, \"*.a.example\") ||\n"
            "      shExpMatch(host, \"b.example\") || shExpMatch(host, \"*.b.example\") ||\n"
            "      shExpMatch(url, \"*google.com/search?*\") ||\n"
            "      shExpMatch(url, \"*www.google.com/search?*\") ||\n"
            "      shExpMatch(url, \"*google.com/complete/search*\"))\n"
            "    return \"PROXY 127.0.0.1:9999; DIRECT\";\n"
            "  return \"DIRECT\";\n"
            "}\n");
}

TEST(PacScript, Routing) {
  const std::string own = pac_path(1000);
  struct Case {
    const char* method;
    const char* target;
    PacRoute route;
  };
  // Only an exact "GET" of the own path yields own_script. Another uid's path, an upper-case
  // suffix, a trailing slash and an absolute-form target go direct_only. A query on the own path,
  // a bare "/.pac", an empty target and non-PAC paths are not_found.
  const Case cases[] = {
      {"GET", "/u/1000/proxy.pac", PacRoute::own_script},
      {"HEAD", "/u/1000/proxy.pac", PacRoute::not_found},
      {"get", "/u/1000/proxy.pac", PacRoute::not_found},
      {"GET", "/u/5000/proxy.pac", PacRoute::direct_only},
      {"GET", "/proxy.PAC", PacRoute::direct_only},
      {"GET", "/a/b.pac/", PacRoute::direct_only},
      {"GET", "http://127.0.0.1:23001/u/1000/proxy.pac", PacRoute::direct_only},
      {"GET", "/u/1000/proxy.pac?x=1", PacRoute::not_found},
      {"GET", "/.pac", PacRoute::not_found},
      {"GET", "/", PacRoute::not_found},
      {"GET", "", PacRoute::not_found},
      {"GET", "/favicon.ico", PacRoute::not_found},
      {"GET", "/x/..", PacRoute::not_found},
  };
  for (const auto& c : cases) {
    // The streamed method and target name the case that failed.
    EXPECT_EQ(route_pac_request(c.method, c.target, own), c.route) << c.method << " " << c.target;
  }
}

TEST(PacScript, Replies) {
  const std::string own = pac_path(7);
  // A whole request is parsed here; the Content-Length of 7 is the size of "SCRIPT\n".
  std::string reply =
      pac_reply_for("GET /u/7/proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n", "SCRIPT\n", own);
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\nSCRIPT\n");
  // A method with no target, and an empty request, both get the fixed not-found reply, whose size
  // is pinned at 64 bytes.
  EXPECT_EQ(pac_reply_for("GET", "SCRIPT\n", own), kPacNotFoundReply);
  EXPECT_EQ(pac_reply_for("", "SCRIPT\n", own), kPacNotFoundReply);
  EXPECT_EQ(kPacNotFoundReply.size(), 64u);
  // A no-break space after the method still draws the reply that mentions another OS user's agent.
  EXPECT_NE(pac_reply_for("GET\u00a0/x.pac", "S", own).find("another OS user's agent"),
            std::string::npos);
}
