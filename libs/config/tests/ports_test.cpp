// User id, user-name hash and the derived ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::config {
namespace {

using qvn::testing::ScopedEnv;
using qvn::testing::TempDir;
using qvn::testing::write_bytes;

TEST(AgentPorts, Formula) {
  // Each case gives a uid and its first port. 4000 wraps to 20000, and 65534 % 4000 = 1534 gives
  // 24602. The two large uids are the name hashes of "abc" and the empty string, with remainders
  // 331 and 261.
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {0, 20000},           {1000, 23000},
      {3999, 31997},        {4000, 20000},
      {65534, 24602},       {440920331, 20993},
      {2166136261u, 20783}, {4294967295u, 20000 + 3 * (4294967295u % 4000)},
  };
  for (const auto& [uid, proxy] : cases) {
    EXPECT_EQ(agent_ports(uid), (AgentPorts{proxy, static_cast<std::uint16_t>(proxy + 1),
                                            static_cast<std::uint16_t>(proxy + 2)}))
        << uid;
  }
  // The PAC address uses the second port, one above the first.
  EXPECT_EQ(pac_url(1000), "http://127.0.0.1:23001/u/1000/proxy.pac");
  EXPECT_EQ(pac_url(440920331), "http://127.0.0.1:20994/u/440920331/proxy.pac");
}

TEST(UserNameHash, FirstValidVariable) {
  ScopedEnv env;
  // With all three variables unset, the hash of the empty string is the FNV offset basis.
  for (auto name : {"USER", "USERNAME", "LOGNAME"}) env.unset(name);
  EXPECT_EQ(user_name_hash(), 2166136261u);
  env.set("LOGNAME", "abc");
  EXPECT_EQ(user_name_hash(), 440920331u);
  // USER is checked first but skipped as invalid, so LOGNAME still decides.
  env.set("USER", "\xff");  // not UTF-8: passed over
  EXPECT_EQ(user_name_hash(), 440920331u);
  // USERNAME comes before LOGNAME, and an empty value counts, so the empty-string hash returns.
  env.set("USERNAME", "");  // set but empty: taken
  EXPECT_EQ(user_name_hash(), 2166136261u);
}

TEST(ParseUidOutput, Table) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"1000\n", 1000},
      {" +7 ", 7},
      {"4294967295", 4294967295u},
      {"4294967296", {}},
      {"+", {}},
      {"-1", {}},
      {"12a", {}},
      {"", {}},
      {"1 2", {}},
      {"++1", {}},
      {"\u00a042\u2003", 42},
      {"4\xff", {}},
  };
  for (const auto& [output, expected] : cases)
    EXPECT_EQ(parse_uid_output(output), expected) << output;
}

TEST(QueryProcessUid, FallsBackToIdCommand) {
  EXPECT_EQ(query_process_uid(), static_cast<std::uint32_t>(::getuid()));
  // No /proc: the id command answers.
  EXPECT_EQ(query_process_uid("/nonexistent/proc/self", "id"),
            static_cast<std::uint32_t>(::getuid()));
  // Neither way works.
  EXPECT_FALSE(query_process_uid("/nonexistent/proc/self", "qvn-no-such-command"));
  TempDir dir;
  const auto fake = dir / "fake-id";
  write_bytes(fake, "#!/bin/sh\necho \"${QVN_FAKE_ID_OUT}\"\nexit \"${QVN_FAKE_ID_RC:-0}\"\n");
  ::chmod(fake.c_str(), 0755);
  ScopedEnv env;
  env.set("QVN_FAKE_ID_OUT", "+4321");
  // stat of "/nonexistent" fails, so the script's output is parsed and the leading '+' accepted.
  EXPECT_EQ(query_process_uid("/nonexistent", fake.string()), 4321u);
  env.set("QVN_FAKE_ID_OUT", "12x");
  EXPECT_FALSE(query_process_uid("/nonexistent", fake.string()));
  env.set("QVN_FAKE_ID_OUT", "5");
  env.set("QVN_FAKE_ID_RC", "1");
  // A nonzero exit rejects the result even though "5" would parse.
  EXPECT_FALSE(query_process_uid("/nonexistent", fake.string()));
}

TEST(CurrentUid, StableAcrossThreads) {
  std::uint32_t first = current_uid();
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Every thread must see the cached value computed by the first call.
      if (current_uid() != first) ++mismatches;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(first, static_cast<std::uint32_t>(::getuid()));
}

}  // namespace
}  // namespace qvn::config
