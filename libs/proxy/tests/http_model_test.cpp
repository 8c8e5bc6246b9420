/*
 * Tests the header list and request head: names match without regard to case while fields keep the
 * order they were added in, hop-by-hop fields are dropped with an opt-in to keep a websocket
 * upgrade, and the path and host come out of absolute, IPv6 and relative URIs.
 */
#include "qvnimbrel/proxy/http_model.hpp"

#include <gtest/gtest.h>

namespace qvn::proxy {
namespace {

// Each field becomes "name: value" in stored order, so one comparison checks order, the spelling
// kept for each name, and values together.
std::vector<std::string> names(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.push_back(f.name + ": " + f.value);
  return out;
}

TEST(Headers, KeepOrderAndCompareNamesWithoutCase) {
  Headers h;
  h.add("Content-Type", "a");
  h.add("X-One", "1");
  h.add("x-one", "2");
  h.add("Accept", "b");
  EXPECT_EQ(h.get("CONTENT-type"), "a");
  EXPECT_EQ(h.get_all("X-ONE").size(), 2u);
  // Only the first "X-One" survives, with its own spelling and position; the later "x-one" is
  // dropped.
  h.set("x-ONE", "3");  // first stays in place, later duplicates go
  EXPECT_EQ(names(h), (std::vector<std::string>{"Content-Type: a", "X-One: 3", "Accept: b"}));
  EXPECT_EQ(h.remove("accept"), 1u);
  // A name not present is appended at the end.
  h.set("New", "n");
  EXPECT_EQ(names(h), (std::vector<std::string>{"Content-Type: a", "X-One: 3", "New: n"}));
}

TEST(Headers, HopByHopFieldsGoIncludingConnectionListedOnes) {
  Headers h;
  h.add("Host", "api.example.com");
  h.add("Connection", "keep-alive, X-Private");
  h.add("X-Private", "secret-hop");
  h.add("Keep-Alive", "timeout=5");
  h.add("Proxy-Connection", "keep-alive");
  h.add("Transfer-Encoding", "chunked");
  h.add("TE", "trailers");
  h.add("Upgrade", "websocket");
  h.add("Authorization", "Bearer k");
  // A copy is kept so the same fields can be run again with the upgrade kept.
  Headers ws = h;
  // X-Private goes too, because Connection lists it.
  remove_hop_by_hop(h, false);
  EXPECT_EQ(names(h),
            (std::vector<std::string>{"Host: api.example.com", "Authorization: Bearer k"}));
  h = ws;
  h.set("Connection", "Upgrade");
  remove_hop_by_hop(h, true);
  EXPECT_EQ(h.get("Upgrade"), "websocket");
  // The Connection value is expected back lower-cased.
  EXPECT_EQ(h.get("Connection"), "upgrade");
  EXPECT_FALSE(h.contains("Keep-Alive"));
}

TEST(RequestHead, PathAndHostOfTheUri) {
  struct Case {
    const char* uri;
    const char* path;
    const char* host;
  } cases[] = {
      {"https://API.example.com/v1/chat?x=/telemetry", "/v1/chat", "api.example.com"},
      {"https://api.example.com:8443", "", "api.example.com"},
      {"https://api.example.com:8443?q", "/", "api.example.com"},
      {"http://[::1]:8080/a/b", "/a/b", "::1"},
      {"/relative?q=1", "/relative", ""},
  };
  for (const auto& c : cases) {
    RequestHead head;
    head.uri = c.uri;
    EXPECT_EQ(head.path(), c.path) << c.uri;
    EXPECT_EQ(head.uri_host(), c.host) << c.uri;
  }
}

}  // namespace
}  // namespace qvn::proxy
