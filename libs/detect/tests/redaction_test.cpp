#include "qvnimbrel/detect/redaction.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qvnimbrel/base/text.hpp"

namespace qvn::detect {
namespace {

struct RedactCase {
  std::string in;
  std::string out;
  RedactionCounts counts;
};

// "•" is U+2022.
TEST(RedactText, MasksAndCounts) {
  const std::string card16 = "4111111111111111";
  const RedactCase cases[] = {
      {"", "", {}},
      {"nothing to see here.", "nothing to see here.", {}},
      {"My card 4111 1111 1111 1111 expires", "My card •••• •••• •••• 1111 expires", {0, 0, 1}},
      {"4111-1111-1111-1111", "•••• •••• •••• 1111", {0, 0, 1}},
      {card16, "•••• •••• •••• 1111", {0, 0, 1}},
      {"123456789012", "123456789012", {}},
      {"12345678901234567", "12345678901234567", {}},
      {"ts 1700000000000 ms", "ts •••• •••• •••• 0000 ms", {0, 0, 1}},
      // A separator closes a 16-digit card and the 17th digit stays.
      {"4111 1111 1111 1111 2", "•••• •••• •••• 1111 2", {0, 0, 1}},
      // Only ASCII digits feed the last four.
      {"٤١١١١١١١١١١١١١١١", "•••• •••• •••• ", {0, 0, 1}},
      {"ssn 123-45-6789", "ssn •••-••-6789", {0, 0, 1}},
      {"alice.smith@corp.io", "a•••@corp.io", {0, 0, 1}},
      {"x@example.com y@mail.test z@Mail.Example.ORG",
       "x@example.com y@mail.test z@Mail.Example.ORG",
       {}},
      {"mail bob@corp.io.", "mail b•••@corp.io.", {0, 0, 1}},
      // The domain backs off to the last full stop followed by letters and a boundary.
      {"a@b.cd.e1", "a•••@b.cd.e1", {0, 0, 1}},
      {"call (555) 123-4567 now", "call (•••-•••-4567 now", {0, 0, 1}},
      {"+1 555 123 4567", "+•••-•••-4567", {0, 0, 1}},
      {"555.123.4567", "•••-•••-4567", {0, 0, 1}},
      {"5551234567", "•••-•••-4567", {0, 0, 1}},
      {"AKIAABCDEFGHIJKLMNOPQRSTU", "[secret redacted]QRSTU", {0, 1, 0}},
      {"key sk-abcdefghijklmnopqrstuvwxyz end", "key [secret redacted] end", {0, 1, 0}},
      {"ghp_" + std::string(36, 'a') + "!", "[secret redacted]!", {0, 1, 0}},
      {"xoxb-abcdefghij-xyz", "[secret redacted]", {0, 1, 0}},
      // The key is masked whole before the phone pass could cut its digits out.
      {"xoxb-1234567890-abc", "[secret redacted]", {0, 1, 0}},
      {"xAKIAABCDEFGHIJKLMNOP", "xAKIAABCDEFGHIJKLMNOP", {}},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMII\n-----END RSA PRIVATE KEY-----\nb "
       "-----BEGIN PRIVATE KEY-----x-----END EC PRIVATE KEY-----",
       "a\n[private key redacted]\nb [private key redacted]",
       {2, 0, 0}},
      {"-----BEGIN PRIVATE KEY-----\nno end", "-----BEGIN PRIVATE KEY-----\nno end", {}},
      // A digit run inside a key block counts as pii first, then the block as a key.
      {"-----BEGIN PRIVATE KEY-----4111111111111111-----END PRIVATE KEY-----",
       "[private key redacted]",
       {1, 0, 1}},
      // Unicode word boundaries: a combining mark, a ZWJ and a letter are word characters;
      // a superscript digit is neither a word character nor a decimal digit.
      {"e\xCC\x81" + card16, "e\xCC\x81" + card16, {}},
      {"\xC2\xB2" + card16, "\xC2\xB2•••• •••• •••• 1111", {0, 0, 1}},
      {"x\xE2\x80\x8D" + card16, "x\xE2\x80\x8D" + card16, {}},
      {"caf\xC3\xA9" + card16, "caf\xC3\xA9" + card16, {}},
  };
  for (const RedactCase& c : cases) {
    RedactionCounts counts;
    EXPECT_EQ(redact_text(c.in, counts), c.out) << c.in;
    EXPECT_EQ(counts, c.counts) << c.in;
    EXPECT_EQ(would_redact(c.in), c.out != c.in) << c.in;
  }
}

// Keys and private-key blocks whose insides read as cards, phones or addresses are masked
// whole: no piece of them stays in the clear, and they count as keys; what a block holds
// still counts too.
TEST(RedactText, KeysAndKeyBlocksAreMaskedWhole) {
  struct WholeCase {
    std::string in;
    std::string out;
    RedactionCounts counts;
    std::vector<std::string> gone;  // pieces of the key that must not stay
  };
  const std::string pem_body = "MIIC 4111 1111 1111 1111 x 555-123-4567 y 123-45-6789";
  const WholeCase cases[] = {
      // Slack tokens whose digit groups read as a card or as phone numbers.
      {"xoxb-263594206564-2343594206574-FGqddMF8t08v8N7Oq4i57vs1",
       "[secret redacted]",
       {0, 1, 0},
       {"6574", "FGqddMF8t08v8N7Oq4i57vs1"}},
      {"xoxb-1765367248-1987469832-pdFZKVeTuE8sk7oOcBrzbqgy",
       "[secret redacted]",
       {0, 1, 0},
       {"7248", "9832", "pdFZKVeTuE8sk7oOcBrzbqgy"}},
      {"token xoxb-5551234567-4111111111111111-1234567890-Zq8rT2vW9yX4 end",
       "token [secret redacted] end",
       {0, 1, 0},
       {"4567", "1111", "7890", "Zq8rT2vW9yX4"}},
      {"xoxp-2637195340-2637195341-2623197823-6a3e9fd85ab1ccc2a7dfb2fcd61c7a52",
       "[secret redacted]",
       {0, 1, 0},
       {"5340", "5341", "7823", "6a3e9fd85ab1ccc2a7dfb2fcd61c7a52"}},
      // A key next to a phone number: each is masked on its own.
      {"call 555-123-4567 xoxb-5551234567-abcdefghij",
       "call •••-•••-4567 [secret redacted]",
       {0, 1, 1},
       {"abcdefghij"}},
      {"4111 1111 1111 1111", "•••• •••• •••• 1111", {0, 0, 1}, {"4111 "}},
      // A block's digit runs count as found; the block goes whole.
      {"-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "\n-----END RSA PRIVATE KEY-----",
       "[private key redacted]",
       {1, 0, 3},
       {"MIIC", "4567", "6789"}},
      {"-----BEGIN PRIVATE KEY-----\nMIIC xoxb-5551234567-abcdefghij\n-----END PRIVATE KEY-----",
       "[private key redacted]",
       {1, 1, 0},
       {"MIIC", "abcdefghij"}},
      // An address glued to a boundary must not cut the boundary apart.
      {"-----BEGIN PRIVATE KEY-----\nMIICsecret\n-----END PRIVATE KEY-----bob@corp.io",
       "[private key redacted]b•••@corp.io",
       {1, 0, 1},
       {"MIICsecret"}},
  };
  for (const WholeCase& c : cases) {
    RedactionCounts counts;
    const std::string out = redact_text(c.in, counts);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(counts, c.counts) << c.in;
    for (const std::string& piece : c.gone) {
      EXPECT_EQ(out.find(piece), std::string::npos) << c.in << " keeps " << piece;
    }
    const TextScan scan = scan_text(c.in);
    EXPECT_EQ(scan.masked, c.out) << c.in;
    EXPECT_EQ(scan.counts, c.counts) << c.in;
    EXPECT_EQ(scan.categories, leak_categories(c.in)) << c.in;
    EXPECT_TRUE(would_redact(c.in)) << c.in;
  }

  // The findings of a Slack token name a key, not personal data; a card alone is financial
  // data by category and personal data by count.
  using C = DeviceFindingCategory;
  using L = LeakCategory;
  RedactionCounts counts;
  redact_text(cases[1].in, counts);
  EXPECT_EQ(device_finding_counts(counts), (std::vector<DeviceFinding>{{C::api_key_leak, 1}}));
  EXPECT_EQ(leak_categories(cases[1].in), (std::vector<L>{L::api_key_leak, L::pii_leak}));
  counts = {};
  redact_text(cases[5].in, counts);
  EXPECT_EQ(device_finding_counts(counts), (std::vector<DeviceFinding>{{C::pii_leak, 1}}));
  EXPECT_EQ(leak_categories(cases[5].in), (std::vector<L>{L::financial_data_leak}));
}

TEST(RedactText, AddsToTheCallersTally) {
  RedactionCounts counts{1, 2, 3};
  redact_text("a@corp.io b@corp.io", counts);
  EXPECT_EQ(counts, (RedactionCounts{1, 2, 5}));
}

TEST(RedactText, HostileInputsStayLinear) {
  // Quadratic for a backtracking engine; these finish at once here (CTest's time-out
  // guards the bound).
  std::string dotted;
  for (int i = 0; i < 131072; ++i) dotted += "a.";
  dotted += "@.";
  RedactionCounts counts;
  EXPECT_EQ(redact_text(dotted, counts), dotted);

  std::string headers;
  for (int i = 0; i < 20000; ++i) headers += "-----BEGIN PRIVATE KEY-----";
  EXPECT_EQ(redact_text(headers, counts), headers);

  // Key-shaped runs that a word character precedes: each candidate must fail at once.
  for (std::string_view unit : {"_sk-", "_xoxb-", "0@a", "1 "}) {
    std::string repeated;
    while (repeated.size() < (256u << 10)) repeated += unit;
    counts = {};
    std::string once = redact_text(repeated, counts);
    EXPECT_FALSE(once.empty()) << unit;
  }

  std::string big =
      "-----BEGIN PRIVATE KEY-----\n" + std::string(32u << 20, 'A') + "\n-----END PRIVATE KEY-----";
  counts = {};
  EXPECT_EQ(redact_text(big, counts), "[private key redacted]");
  EXPECT_EQ(counts, (RedactionCounts{1, 0, 0}));
}

// Short texts from an alphabet of pieces that start, end, break and join matches of every
// expression (digits, separators, word characters, reserved domains, key prefixes).
std::vector<std::string> random_texts(int count) {
  const std::string alphabet[] = {"0",
                                  "1",
                                  "4",
                                  "5",
                                  " ",
                                  "-",
                                  ".",
                                  "(",
                                  ")",
                                  "+",
                                  "@",
                                  "_",
                                  "a",
                                  "Z",
                                  "é",
                                  "\xCC\x81",
                                  "²",
                                  "٤",
                                  "\xE2\x80\x8D",
                                  "x.io",
                                  "AKIA",
                                  "sk-",
                                  "example.com",
                                  "\n",
                                  "4111 1111 1111 1111",
                                  "-----BEGIN PRIVATE KEY-----",
                                  "-----END PRIVATE KEY-----"};
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % std::size(alphabet)];
    out.push_back(std::move(s));
  }
  return out;
}

TEST(RedactText, WouldRedactAgreesWithRedactTextOnRandomText) {
  for (const std::string& s : random_texts(3000)) {
    RedactionCounts counts;
    EXPECT_EQ(would_redact(s), redact_text(s, counts) != s) << s;
  }
}

// The one scan gives what the separate calls give: the masked text, the counts, whether
// anything changed, and the categories of the original text.
TEST(ScanText, AgreesWithTheSeparateCalls) {
  std::vector<std::string> texts = random_texts(6000);
  for (std::string s : {"", "x@example.com then y@corp.io", "a@b.test 555-123-4567",
                        "123-45-6789 AKIAABCDEFGHIJKLMNOP -----BEGIN PRIVATE KEY-----"
                        "4111111111111111-----END PRIVATE KEY-----"}) {
    texts.push_back(s);
  }
  // Large enough that the last pass's output buffer is handed over.
  texts.push_back(std::string(5u << 20, 'a') + " bob@corp.io 4111 1111 1111 1111");
  for (const std::string& s : texts) {
    RedactionCounts counts;
    const std::string masked = redact_text(s, counts);
    const TextScan scan = scan_text(s);
    EXPECT_EQ(scan.changed, masked != s) << s;
    EXPECT_EQ(scan.changed ? scan.masked : s, masked) << s;
    EXPECT_EQ(scan.counts, counts) << s;
    EXPECT_EQ(scan.categories, leak_categories(s)) << s;
    for (std::size_t chars : {0, 1, 7, 30}) {
      EXPECT_EQ(redacted_prefix(s, chars), masked.substr(0, text::prefix_bytes(masked, chars)))
          << s;
    }
  }
}

TEST(LeakCategories, UnmaskedTextInVocabularyOrder) {
  using L = LeakCategory;
  const std::pair<std::string, std::vector<L>> cases[] = {
      {"", {}},
      {"4111111111111111", {L::financial_data_leak}},
      {"x@example.com then y@corp.io", {L::pii_leak}},
      {"x@example.com", {}},
      {"call 555-123-4567", {L::pii_leak}},
      {"123-45-6789 AKIAABCDEFGHIJKLMNOP -----BEGIN PRIVATE KEY----------END PRIVATE KEY-----",
       {L::secret_key_leak, L::api_key_leak, L::pii_leak}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(leak_categories(text), expected) << text;
  EXPECT_EQ(leak_category_name(L::financial_data_leak), "financial_data_leak");
}

TEST(DeviceFindingCounts, PairsInOrderCapped) {
  using C = DeviceFindingCategory;
  EXPECT_EQ(device_finding_counts({2, 0, 150000}),
            (std::vector<DeviceFinding>{{C::secret_key_leak, 2}, {C::pii_leak, 100000}}));
  EXPECT_TRUE(device_finding_counts({}).empty());
  EXPECT_EQ(device_finding_counts({0, 7, 0}), (std::vector<DeviceFinding>{{C::api_key_leak, 7}}));
  EXPECT_EQ(device_finding_category_name(C::api_key_leak), "api_key_leak");
}

TEST(ReservedEmailDomain, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Example.COM", true},   {"example.co.uk", false},  {"corp.test", true},
      {"example.com.", false}, {"a.b.example.org", true}, {"localhost", true},
      {"x.invalid", true},     {"example", true},         {"myexample.com", false},
      {"corp.io", false},
  };
  for (const auto& [domain, reserved] : cases) {
    EXPECT_EQ(is_reserved_email_domain(domain), reserved) << domain;
  }
}

TEST(RedactToolCallValue, MasksLeavesKeysAndNumbersOfACopy) {
  Json value = Json::parse(
      R"({"arguments":"{\"to\":\"bob@corp.io\"}","n":4111111111111111,"k":1,"bob@corp.io":true})");
  const Json before = value;
  Json redacted = redact_tool_call_value(value);
  EXPECT_EQ(value, before);
  EXPECT_EQ(
      redacted.dump(),
      R"({"arguments":"{\"to\":\"b•••@corp.io\"}","n":"•••• •••• •••• 1111","k":1,"b•••@corp.io":true})");
}

// Keys that mask to one text take the first free " (n)" suffix, in key order, also when a
// literal key already holds a suffix that a masked key would take.
TEST(RedactToolCallValue, ClashingKeysTakeTheFirstFreeSuffix) {
  const std::pair<std::string, std::string> cases[] = {
      {R"j({"b•••@corp.io (2)":0,"bob@corp.io":1,"bea@corp.io":2,"bill@corp.io":3})j",
       R"j({"b•••@corp.io (2)":0,"b•••@corp.io":1,"b•••@corp.io (3)":2,"b•••@corp.io (4)":3})j"},
      {R"j({"bob@corp.io":1,"bea@corp.io":2,"bob@corp.io (2)":3,"bill@corp.io":4,"bea@corp.io (2)":5})j",
       R"j({"b•••@corp.io":1,"b•••@corp.io (2)":2,"b•••@corp.io (2) (2)":3,"b•••@corp.io (3)":4,"b•••@corp.io (2) (3)":5})j"},
      {R"j({"bob@corp.io":1,"b•••@corp.io":2,"b•••@corp.io (2)":3,"bea@corp.io (2)":4,"bill@corp.io":5})j",
       R"j({"b•••@corp.io":1,"b•••@corp.io (2)":2,"b•••@corp.io (2) (2)":3,"b•••@corp.io (2) (3)":4,"b•••@corp.io (3)":5})j"},
      // Two bases interleaved, and a literal suffix between masked keys.
      {R"j({"4111111111111111":1,"alice@corp.io":2,"4000000000001111":3,"amy@corp.io":4,"•••• •••• •••• 1111 (3)":5,"5555555555551111":6,"4111 1111 1111 1111":7})j",
       R"j({"•••• •••• •••• 1111":1,"a•••@corp.io":2,"•••• •••• •••• 1111 (2)":3,"a•••@corp.io (2)":4,"•••• •••• •••• 1111 (3)":5,"•••• •••• •••• 1111 (4)":6,"•••• •••• •••• 1111 (5)":7})j"},
      // Every object, also one inside embedded arguments, names its keys apart.
      {R"j({"arguments":"{\"bob@corp.io\":1,\"bea@corp.io\":{\"bob@corp.io\":2,\"bill@corp.io\":3}}","b•••@corp.io":4})j",
       R"j({"arguments":"{\"b•••@corp.io\":1,\"b•••@corp.io (2)\":{\"b•••@corp.io\":2,\"b•••@corp.io (2)\":3}}","b•••@corp.io":4})j"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(redact_tool_call_value(Json::parse(in)).dump(), out) << in;
  }

  // Many keys masked to one text: every suffix from 2 up is used once, in order.
  Json many = Json::object();
  for (int i = 0; i < 300; ++i) {
    char key[24];
    std::snprintf(key, sizeof key, "4%011d1111", i);
    many[key] = i;
  }
  const Json masked = redact_tool_call_value(many);
  ASSERT_EQ(masked.size(), 300u);
  int n = 1;
  for (const auto& [key, value] : masked.items()) {
    EXPECT_EQ(key,
              n == 1 ? "•••• •••• •••• 1111" : "•••• •••• •••• 1111 (" + std::to_string(n) + ")");
    EXPECT_EQ(value, n - 1);
    ++n;
  }
}

TEST(FindSpans, NonOverlappingLeftToRight) {
  EXPECT_EQ(find_spans(Pattern::email, "a@x.example b@corp.io"),
            (std::vector<Span>{{0, 11}, {12, 21}}));
  EXPECT_EQ(find_spans(Pattern::ssn, "123-45-67890 111-22-3333"), (std::vector<Span>{{13, 24}}));
  Pattern p;
  EXPECT_TRUE(pattern_from_name("pem", p));
  EXPECT_EQ(p, Pattern::pem);
  EXPECT_FALSE(pattern_from_name("luhn", p));
}

}  // namespace
}  // namespace qvn::detect
