#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>

#include "qvnimbrel/base/json.hpp"

using qvn::Json;
using qvn::read_json;

namespace {

std::string nest(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace

TEST(JsonReader, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\":1}", true},
      {" \t\r\n{\"a\":1}\n\n", true},
      {"\xEF\xBB\xBF{}", false},                // byte-order mark
      {std::string("{\"a\":1}\0x", 9), false},  // raw NUL
      {"{\"a\":1} x", false},                   // trailing text
      {"{\"a\":1}{}", false},                   // two values
      {"", false},
      {"\"\xff\"", false},  // invalid UTF-8 in a string
      {"[1,]", false},
      {nest(127), true},
      {nest(128), false},
      {"{\"d\":" + nest(126) + "}", true},
      {"{\"d\":" + nest(127) + "}", false},
      // Numbers beyond a double are JSON; the other rules still hold around them.
      {"{\"a\":1e400,\"b\":[-1E+400]}", true},
      {"[1e400,]", false},
      {"[1e400] x", false},
      {"[1e400, 01e400]", false},
      {"[1e400, \"\xff\"]", false},
      {"[1e400," + nest(127) + "]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_json(c.text).ok(), c.ok) << c.text.substr(0, 40);
  }
}

// Long strings read apart give what the one parse gives: the same tree and duplicate keys,
// or the same error. Every string is "long" here, so each text takes the other road.
TEST(JsonReader, LongStringsReadApartGiveTheSameResult) {
  const std::string pieces[] = {"a",
                                "Z",
                                " ",
                                "\\\"",
                                "\\\\",
                                "\\/",
                                "\\b",
                                "\\f",
                                "\\n",
                                "\\r",
                                "\\t",
                                "\\u0041",
                                "\\u00e9",
                                "\\u0000",
                                "\\ud83d\\ude00",
                                "\\ud83d",
                                "\\ude00",
                                "\\uDBFF\\uDFFF",
                                "\\u12",
                                "\\x",
                                "\\",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "é",
                                "\xF0\x9F\x98\x80",
                                "\xC0\xAF",
                                "\xE0\x80\x80",
                                "\xED\xA0\x80",
                                "\xF4\x90\x80\x80",
                                "\xFF",
                                "\xC3",
                                "\"",
                                ":",
                                ",",
                                "[",
                                "}"};
  std::mt19937 rng(11);
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  std::vector<std::string> docs = {
      R"({"a":"x","b":["y",{"c":"z"}],"d":""})",
      R"({"a":"x","a":"y"})",
      R"(["x", 1e400, "y"])",
      R"({"k" : "v" , "l":[ "w" ]})",
      R"("just a string")",
      R"(["unterminated)",
      R"({"a":"x" "b":"y"})",
  };
  for (int i = 0; i < 4000; ++i) {
    switch (rng() % 4) {
      case 0:
        docs.push_back("\"" + text() + "\"");
        break;
      case 1:
        docs.push_back("[\"" + text() + "\",\"" + text() + "\"]");
        break;
      case 2:
        docs.push_back("{\"" + text() + "\":\"" + text() + "\",\"k\":[\"" + text() + "\"]}");
        break;
      default:
        docs.push_back("{\"a\" :\t\"" + text() + "\" , \"b\":{\"c\":\"" + text() + "\"}}");
    }
  }
  // Every byte the decoder stops at, and its neighbours, at each place of an eight-byte word.
  for (const char* odd : {"\x01", "\x1F", " ", "!", "#", "[", "]", "\x7F", "\\\"", "\\\\", "\\n",
                          "\\u0041", "\xC3\xA9", "\xFF", "\t"}) {
    for (std::size_t at = 0; at < 17; ++at) {
      docs.push_back("[\"" + std::string(at, 'a') + odd + std::string(23 - at, 'b') + "\"]");
    }
  }
  for (const std::string& doc : docs) {
    qvn::JsonReadOptions whole;
    whole.long_string_bytes = 0;
    qvn::JsonReadOptions apart;
    apart.long_string_bytes = 2;
    auto one = read_json(doc, whole);
    auto two = read_json(doc, apart);
    ASSERT_EQ(one.ok(), two.ok()) << doc;
    if (one.ok()) {
      EXPECT_EQ(one->value, two->value) << doc;
      EXPECT_EQ(one->duplicate_keys, two->duplicate_keys) << doc;
    } else {
      EXPECT_EQ(one.error().message, two.error().message) << doc;
    }
  }
  // A long text as a proxy reads it: the default threshold, one string of 1 MiB.
  const std::string big(1u << 20, 'q');
  auto read = read_json("{\"m\":[{\"c\":\"" + big + "\\u00e9\"}],\"n\":\"s\"}");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value["m"][0]["c"], big + "é");
  EXPECT_EQ(read->value["n"], "s");
}

TEST(JsonReader, ReportsDuplicateKeysAsPointers) {
  auto r = read_json(R"({"x":1,"x":2,"a":{"b":[{"c":1,"c":2}]},"k/~":0,"k/~":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->duplicate_keys, (std::vector<std::string>{"/x", "/a/b/0/c", "/k~1~0"}));
  EXPECT_EQ(r->value["x"], 2);
  // The first occurrence keeps its position.
  EXPECT_EQ(r->value.begin().key(), "x");
  EXPECT_TRUE(r->is_duplicate("/x"));
  EXPECT_FALSE(r->is_duplicate("/a"));
}

// Kept, every copy of a repeated key is a member of its own in its place, also in strings
// read apart and in lenient reading, and the tree written over its text is the text: an
// object that repeats a key at every level is not written whole at each of them.
TEST(JsonReader, KeepsEveryCopyOfARepeatedKeyWhenAsked) {
  qvn::JsonReadOptions keep;
  keep.keep_repeated_keys = true;
  keep.lenient_text = true;
  const std::string big(2000, 'b');
  const std::string text =
      R"({"x":1, "a":{"c":"\u0041","c":[2]},"x":")" + big + R"(","k":"\ud83d"})";
  for (std::size_t apart : {std::size_t(0), std::size_t(1), std::size_t(1024)}) {
    keep.long_string_bytes = apart;
    auto r = read_json(text, keep);
    ASSERT_TRUE(r.ok()) << apart;
    EXPECT_TRUE(r->duplicate_keys.empty());
    const auto& top = static_cast<const qvn::Json::object_t::Container&>(
        r->value.get_ref<const qvn::Json::object_t&>());
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[0].first, "x");
    EXPECT_EQ(top[0].second, 1);
    EXPECT_EQ(top[2].first, "x");
    EXPECT_EQ(top[2].second, big);
    EXPECT_EQ(r->value["a"].size(), 2u);
    EXPECT_EQ(qvn::write_json(r->value).value(),
              R"({"x":1,"a":{"c":"A","c":[2]},"x":")" + big + "\",\"k\":\"\xEF\xBF\xBD\"}");
    EXPECT_EQ(qvn::write_json_over(text, r->value).value(), text);
  }

  // A key repeated at each of 126 levels, with a string changed at the deepest.
  std::string deep = R"("card")";
  for (int i = 0; i < 125; ++i) deep = R"({"k":0, "k":)" + deep + "}";
  auto r = read_json(deep, keep);
  ASSERT_TRUE(r.ok());
  qvn::Json* inner = &r->value;
  while (inner->is_object()) {
    inner = &static_cast<qvn::Json::object_t::Container&>(inner->get_ref<qvn::Json::object_t&>())[1]
                 .second;
  }
  *inner = "MASK";
  std::string expected = deep;
  expected.replace(expected.find("card"), 4, "MASK");
  EXPECT_EQ(qvn::write_json_over(deep, r->value).value(), expected);
}

TEST(JsonReader, KeepsNumberKinds) {
  auto r = read_json(
      R"([1, -1, 18446744073709551615, 18446744073709551616, 1.0, 1e2, -9223372036854775809])");
  ASSERT_TRUE(r.ok());
  const Json& v = r->value;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());
}

TEST(JsonReader, ReadsNumbersBeyondADoubleAsTheLargestOfTheirSign) {
  const double largest = std::numeric_limits<double>::max();
  const std::string huge_integer = "1" + std::string(400, '0');
  auto r = read_json(R"({"s":"1e400 \" 2e400","a":1e400,"a":-1e400,"b":[7,-1E+309,0.5e-400,)" +
                     huge_integer + R"(,0.0001e313,10.5]})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Json& v = r->value;
  EXPECT_EQ(v["s"], "1e400 \" 2e400");
  EXPECT_EQ(v["a"].get<double>(), -largest);
  EXPECT_EQ(r->duplicate_keys, std::vector<std::string>{"/a"});
  const Json& b = v["b"];
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[1].get<double>(), -largest);
  EXPECT_EQ(b[2].get<double>(), 0.0);
  EXPECT_EQ(b[3].get<double>(), largest);
  EXPECT_EQ(b[4].get<double>(), largest);
  EXPECT_EQ(b[5].get<double>(), 10.5);
  auto top = read_json("-1e400");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->value.get<double>(), -largest);
}

TEST(JsonReader, ManyKeysStayLinear) {
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += "}";
  auto r = read_json(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value.size(), 200000u);
}

TEST(JsonWriter, ExactBytes) {
  Json config = Json::object();
  config["base_url"] = "B";
  config["api_key"] = "a\"b\tc\x01\x7f/";
  EXPECT_EQ(*qvn::write_json_pretty(config),
            "{\n  \"base_url\": \"B\",\n  \"api_key\": \"a\\\"b\\tc\\u0001\x7f/\"\n}");
  EXPECT_EQ(*qvn::write_json_pretty(Json::object()), "{}");
  Json tools = {{"unmonitored", Json::array()}};
  EXPECT_EQ(*qvn::write_json_pretty(tools), "{\n  \"unmonitored\": []\n}");
  Json list = {{"unmonitored", {"A", "B"}}};
  EXPECT_EQ(*qvn::write_json_pretty(list),
            "{\n  \"unmonitored\": [\n    \"A\",\n    \"B\"\n  ]\n}");
  EXPECT_EQ(*qvn::write_json(Json::parse(R"({"a":[1,-2,true,null,"x"],"b":{}})")),
            R"({"a":[1,-2,true,null,"x"],"b":{}})");
  EXPECT_EQ(*qvn::write_json(Json("\b\f\n\r\\")), R"("\b\f\n\r\\")");
}

TEST(JsonWriter, RefusesInvalidUtf8WithoutThrowing) {
  Json bad = {{"k", std::string("\xff")}};
  EXPECT_FALSE(qvn::write_json(bad).ok());
  Json bad_key = Json::object();
  bad_key[std::string("\xc3")] = 1;
  EXPECT_FALSE(qvn::write_json_pretty(bad_key).ok());
}

TEST(JsonWriter, ShortestFloats) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.25, "0.25"},
      {0.0, "0.0"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
  };
  for (const auto& c : cases) EXPECT_EQ(qvn::format_double(c.value), c.text) << c.text;
  EXPECT_EQ(*qvn::write_json(Json(0.5)), "0.5");
}

// The error says where reading stopped, so that a caller can name the place without reading
// the text again; the message keeps the reader's full sentence.
TEST(JsonReader, ErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::size_t line;
    std::size_t column;
    std::string reason_start;
  };
  const Case cases[] = {
      {R"({"a":1,})", 1, 8, "syntax error while parsing object key"},
      {"[1,\n  2,,3]", 2, 5, "syntax error while parsing value"},
      {"[1]\n  2", 2, 3, "syntax error while parsing value"},
      {"[[[", 1, 3, "recursion limit exceeded"},
  };
  qvn::JsonReadOptions options;
  options.max_depth = 2;
  for (const Case& c : cases) {
    auto read = read_json(c.text, options);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().line, c.line) << c.text;
    EXPECT_EQ(read.error().column, c.column) << c.text;
    EXPECT_TRUE(read.error().reason.starts_with(c.reason_start)) << read.error().reason;
    EXPECT_NE(read.error().message.find(read.error().reason), std::string::npos)
        << read.error().message;
  }
}

// What readers elsewhere take and the strict reader refuses: lenient reading takes it, with
// U+FFFD in place of a lone surrogate escape or a byte that is not UTF-8. Every case is read
// whole and with its strings read apart, which must agree.
TEST(JsonReader, LenientTextReadsLoneSurrogatesAndOddBytesAsReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, \ud83d\ude00
  struct Case {
    std::string text;
    bool strict_ok;
    std::optional<std::string> lenient;  // the one string value read, or a refusal
  };
  const Case cases[] = {
      {R"("\ud83d")", false, fffd},                     // a high surrogate alone
      {R"("\ude00")", false, fffd},                     // a low surrogate alone
      {R"("\uD83Dx")", false, fffd + "x"},              // upper-case hex, then text
      {R"("\ud83d\u0041")", false, fffd + "A"},         // a high one before a non-low one
      {R"("\ud83d\ud83d\ude00")", false, fffd + grin},  // two high ones, then a pair
      {R"("\ude00\ud83d")", false, fffd + fffd},        // a pair in the wrong order
      {R"("\ud83d\\ude00")", false, fffd + "\\ude00"},  // an escaped backslash, no pair
      {R"("\ud83d\ude00")", true, grin},                // a pair
      {R"("\\ud83d")", true, "\\ud83d"},                // no escape at all
      {R"("\ufffd")", true, fffd},                      // U+FFFD itself
      {"\"a\xff"
       "b\"",
       false, "a" + fffd + "b"},                               // a byte that is not UTF-8
      {"\"\xE2\x82\"", false, fffd},                           // a cut sequence
      {"\xEF\xBB\xBF\"x\"", false, "x"},                       // a byte-order mark
      {"\xEF\xBB\xBF \"\\ud83d\" ", false, fffd},              // both, and white space
      {"\xEF\xBB\xBF\xEF\xBB\xBF\"x\"", false, std::nullopt},  // a second mark
      {R"("\ud83d)", false, std::nullopt},                     // still not one value
      {R"(["\ud83d",])", false, std::nullopt},
      {"[\"\\ud83d\"]\xff", false, std::nullopt},  // an odd byte outside a string
      {std::string("[\"\\ud83d\",\"\0\"]", 15), false, std::nullopt},  // a raw NUL
      {R"(NaN)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_json(c.text).ok(), c.strict_ok) << c.text;
    for (std::size_t long_bytes : {std::size_t{0}, std::size_t{1}}) {
      qvn::JsonReadOptions lenient;
      lenient.lenient_text = true;
      lenient.long_string_bytes = long_bytes;
      auto read = read_json(c.text, lenient);
      ASSERT_EQ(read.ok(), c.lenient.has_value()) << c.text;
      if (!read.ok()) continue;
      const Json& v = read->value;
      const Json& s = v.is_array() ? v.at(0) : v;
      EXPECT_EQ(s, Json(*c.lenient)) << c.text;
    }
  }
  // Keys too, and a long string (read apart from the parser) beside a short one.
  qvn::JsonReadOptions lenient;
  lenient.lenient_text = true;
  const std::string big(5000, 'x');
  auto read = read_json(R"({"\udc00k":")" + big + R"(\ud83d","s":"\ud800"})", lenient);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(qvn::write_json(read->value).value(),
            "{\"" + fffd + "k\":\"" + big + fffd + "\",\"s\":\"" + fffd + "\"}");
}

// A tree written over the text it was read from keeps every byte it did not change.
TEST(JsonWriteOver, KeepsWhatDidNotChange) {
  qvn::JsonReadOptions lenient;
  lenient.lenient_text = true;
  auto over = [&](const std::string& text, auto change) {
    auto read = read_json(text, lenient);
    EXPECT_TRUE(read.ok()) << text;
    if (!read.ok()) return std::string("<unread>");
    change(read->value);
    auto written = qvn::write_json_over(text, read->value);
    EXPECT_TRUE(written.ok()) << text;
    if (!written.ok()) return std::string("<unwritten>");
    // Whatever it writes reads back to the tree it was given.
    auto again = read_json(*written, lenient);
    EXPECT_TRUE(again.ok() && again->value == read->value) << *written;
    return *written;
  };
  auto none = [](Json&) {};
  const std::string unchanged[] = {
      R"( { "a" : "\u00e9\ud83d\/" , "b":[1.50, 1E400, -0, true,null, 18446744073709551616 ] } )",
      "\xEF\xBB\xBF{\"a\":\"\xff\\ude00\"}\n",
      R"([])",
      R"({"k":{},"l":[ ]})",
      R"("\ud83d")",
  };
  for (const auto& text : unchanged) EXPECT_EQ(over(text, none), text);

  // The changed string is written anew; its neighbours keep their escapes and spacing.
  EXPECT_EQ(over(R"({"a": "\u0041\ud83d", "b" : "card"})", [](Json& v) { v["b"] = "MASK"; }),
            R"({"a": "\u0041\ud83d", "b" : "MASK"})");
  // A changed string keeps how it spelled each U+FFFD when as many remain; a byte that is
  // not UTF-8 in it, or a count that differs, gives U+FFFD as the character.
  const std::string fffd = "\xEF\xBF\xBD";
  auto replace_x = [&](Json& v) {
    std::string s = v.get<std::string>();
    s.replace(s.find('x'), 1, "MASK");
    v = s;
  };
  EXPECT_EQ(
      over(R"(["\ud83dx\ufffd)" + fffd + R"(\uDE00\u00e9"])", [&](Json& v) { replace_x(v[0]); }),
      R"(["\ud83dMASK\ufffd)" + fffd + R"(\uDE00é"])");
  EXPECT_EQ(over("[\"\\ud83dx\xff\"]", [&](Json& v) { replace_x(v[0]); }),
            "[\"" + fffd + "MASK" + fffd + "\"]");
  EXPECT_EQ(over(R"(["\ud83dx"])", [&](Json& v) { v[0] = "y"; }), R"(["y"])");
  // A key, a number turned into a string, a literal changed.
  EXPECT_EQ(over(R"({ "k\u0041" : 1, "n" :4111, "t":true })",
                 [](Json& v) {
                   v["n"] = "••••";
                   v["t"] = false;
                 }),
            R"({ "k\u0041" : 1, "n" :"••••", "t":false })");
  EXPECT_EQ(over(R"({"k\u0041":1})",
                 [](Json& v) {
                   Json renamed = Json::object();
                   renamed["kB"] = 1;
                   v = renamed;
                 }),
            R"({"kB":1})");
  // A duplicate key: the object that holds it is written whole, the rest kept.
  EXPECT_EQ(over(R"({"o":{"d":1, "d":"\u0041"}, "s":"\u0042"})", none),
            R"({"o":{"d":"A"}, "s":"\u0042"})");
  // An array that grew or shrank is written whole.
  EXPECT_EQ(over(R"({"a":[ 1 ], "s":"\u0042"})", [](Json& v) { v["a"].push_back(2); }),
            R"({"a":[1,2], "s":"\u0042"})");
  EXPECT_EQ(over(R"({"a":[ 1, 2 ]})", [](Json& v) { v["a"].erase(1); }), R"({"a":[1]})");

  // A text cut short is never read past its end: what it lacks is written from the tree.
  const Json tree = {{"a", {1, 2}}, {"b", "x"}};
  for (std::string cut : {R"({"a":[1,)", R"({"a)", "{", R"("abc)", "[1", ""}) {
    auto written = qvn::write_json_over(cut, tree);
    ASSERT_TRUE(written.ok()) << cut;
    auto again = read_json(*written);
    EXPECT_TRUE(again.ok() && again->value == tree) << cut << " gave " << *written;
  }

  // A changed string that is not UTF-8 is an error, never a throw.
  auto read = read_json(R"(["a"])");
  ASSERT_TRUE(read.ok());
  read->value[0] = std::string("\xff");
  EXPECT_FALSE(qvn::write_json_over(R"(["a"])", read->value).ok());
}
