/*
 * Tests request keys and VerdictCache. A key pairs a 64-bit hash, which must equal Python's bytes
 * hash of the body with a 0xFF byte appended, with a digest that lookups also compare. The cache
 * holds at most 512 entries, one per 64-bit hash, and an entry is fresh for under 60 s. get never
 * removes anything. A full cache first prunes expired entries and otherwise evicts the oldest, and
 * a disabled cache misses on every lookup.
 */
#include "qvnimbrel/guard/verdict_cache.hpp"

#include <gtest/gtest.h>

namespace qvn::guard {
namespace {

using namespace std::chrono_literals;

TEST(RequestKeyTest, MatchesPythonHashOfBytesPlusFF) {
  // PYTHONHASHSEED=0 python3 -c 'print(hash(b"..." + b"\xff") % 2**64)'
  struct Case {
    std::string bytes;
    std::uint64_t key;
  };
  const Case cases[] = {
      {"", 3476900567878811119ull},
      {"a", 8186225505942432243ull},
      {"abcdefg", 2492161047327640297ull},
      {"abcdefgh", 6689927370435554326ull},
      {R"({"messages":[{"role":"user","content":""}],"device_findings":[{"category":"api_key_leak","count":2}]})",
       7215949301011643969ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_cache_hash(c.bytes), c.key) << c.bytes;
    EXPECT_EQ(request_cache_key(c.bytes).hash, c.key);
  }
  // Digests differ for different bytes, so a lookup can reject an entry whose hash merely
  // collides.
  EXPECT_NE(request_cache_key("a").digest, request_cache_key("b").digest);
}

GuardVerdict verdict(std::string event) {
  GuardVerdict v = fail_open_verdict();
  v.event_id = std::move(event);
  return v;
}

RequestKey key_of(int i) {
  return request_cache_key("request " + std::to_string(i));
}

// Offset from the clock's zero so that the earlier time used below stays representable.
const Instant t0 = Instant{} + 1000s;

// 59.9 s is fresh and 60 s is not. A time before the store counts as age 0, and a stale entry
// still counts toward size().
TEST(VerdictCacheTest, FreshForUnderSixtySecondsAndGetNeverRemoves) {
  VerdictCache cache;
  cache.put(key_of(1), verdict("e1"), t0);
  EXPECT_EQ(cache.get(key_of(1), t0 + 59900ms)->event_id, "e1");
  EXPECT_EQ(cache.get(key_of(1), t0 - 5s)->event_id, "e1");  // stored "in the future": age 0
  EXPECT_FALSE(cache.get(key_of(1), t0 + 60s));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(key_of(1).hash));
  EXPECT_FALSE(cache.get(key_of(2), t0));
}

// Only the hash chooses the slot, while the digest must also match for get() to hit.
TEST(VerdictCacheTest, SameHashWithAnotherDigestIsAMiss) {
  VerdictCache cache;
  RequestKey stored = key_of(1);
  cache.put(stored, verdict("e1"), t0);
  RequestKey forged = key_of(2);
  forged.hash = stored.hash;  // a 64-bit collision
  EXPECT_FALSE(cache.get(forged, t0));
  EXPECT_TRUE(cache.get(stored, t0));
  // A store under the colliding key replaces the entry (one entry per 64-bit key).
  cache.put(forged, verdict("e2"), t0);
  EXPECT_EQ(cache.get(forged, t0)->event_id, "e2");
  EXPECT_FALSE(cache.get(stored, t0));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(VerdictCacheTest, FullCacheEvictsTheOldestFreshEntry) {
  VerdictCache cache;
  // Entries stored 1 ms apart: key 0 is the oldest, and no entry is expired at t0 + 1 s.
  for (int i = 0; i < 512; ++i)
    cache.put(key_of(i), verdict("e"), t0 + std::chrono::milliseconds(i));
  cache.put(key_of(1000), verdict("new"), t0 + 1s);
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_FALSE(cache.contains(key_of(0).hash));
  EXPECT_TRUE(cache.contains(key_of(1).hash));
  EXPECT_TRUE(cache.contains(key_of(1000).hash));

  // Replacing a present key in a full map still makes room first.
  cache.put(key_of(1000), verdict("again"), t0 + 2s);
  EXPECT_EQ(cache.size(), 511u);
  EXPECT_FALSE(cache.contains(key_of(1).hash));
}

TEST(VerdictCacheTest, FullCachePrunesExpiredEntriesOnly) {
  VerdictCache cache;
  for (int i = 0; i < 100; ++i) cache.put(key_of(i), verdict("old"), t0);
  for (int i = 100; i < 512; ++i) cache.put(key_of(i), verdict("young"), t0 + 30s);
  // At t0 + 61 s the 100 old entries are expired and the 412 young ones are 31 s old. Only the
  // expired ones go, giving 412 + 1 = 413.
  cache.put(key_of(9999), verdict("new"), t0 + 61s);
  EXPECT_EQ(cache.size(), 413u);
  EXPECT_TRUE(cache.contains(key_of(100).hash));
}

// After disable(), an earlier entry is no longer returned and later puts store nothing.
TEST(VerdictCacheTest, DisabledCacheAlwaysMisses) {
  VerdictCache cache;
  cache.put(key_of(1), verdict("e1"), t0);
  cache.disable();
  EXPECT_TRUE(cache.disabled());
  EXPECT_FALSE(cache.get(key_of(1), t0));
  cache.put(key_of(2), verdict("e2"), t0);
  EXPECT_FALSE(cache.contains(key_of(2).hash));
}

}  // namespace
}  // namespace qvn::guard
