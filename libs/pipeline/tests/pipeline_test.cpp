#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/tools_config.hpp"
#include "qvnimbrel/detect/prompt_like.hpp"
#include "qvnimbrel/pipeline/body_decoding.hpp"
#include "qvnimbrel/pipeline/body_room.hpp"
#include "qvnimbrel/pipeline/decision.hpp"
#include "qvnimbrel/pipeline/prompt_assembly.hpp"
#include "qvnimbrel/pipeline/request_admission.hpp"
#include "qvnimbrel/pipeline/request_handler.hpp"
#include "qvnimbrel/proxy/blocking_pool.hpp"
#include "qvnimbrel/proxy/server.hpp"
#include "qvnimbrel/testing/loopback.hpp"

using namespace qvn;
using namespace qvn::pipeline;
using namespace qvn::proxy;
using namespace std::chrono_literals;

namespace {

std::string gzip(std::string_view in, int window = 16 + MAX_WBITS) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(in.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = in.size();
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = out.size();
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string brotli(std::string_view in, int quality = 5, int window_bits = 22) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(quality, window_bits, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// zstd with the window the encoder is given: streamed, so that it does not shrink the window
// to the input's size.
std::string zstd_windowed(std::string_view in, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(in.size()) + 1024, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer first{in.data(), in.size() / 2, 0};
  ZSTD_compressStream2(cctx, &output, &first, ZSTD_e_continue);
  ZSTD_inBuffer rest{in.data() + in.size() / 2, in.size() - in.size() / 2, 0};
  while (ZSTD_compressStream2(cctx, &output, &rest, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(output.pos);
  return out;
}

// A zstd frame made by hand: its window descriptor byte as given (exponent in the high five
// bits, eighths in the low three, of 1 KiB), no content size, and `content` in one raw block.
std::string zstd_frame(std::uint8_t window_descriptor, std::string_view content) {
  std::string frame("\x28\xb5\x2f\xfd\x00", 5);
  frame += static_cast<char>(window_descriptor);
  const std::uint32_t block = 1 | (static_cast<std::uint32_t>(content.size()) << 3);
  for (int i = 0; i < 3; ++i) frame += static_cast<char>((block >> (8 * i)) & 0xff);
  return frame + std::string(content);
}

std::string b64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (in.size() - i == 1) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string chat(std::string_view content) {
  Json body = {{"model", "m"},
               {"messages", Json::array({{{"role", "user"}, {"content", content}}})}};
  return write_json(body).value();
}

// What a streaming transform makes of `body` sent in pieces of `piece` bytes, taken as the
// proxy core takes it: each update and the finish, then what `more` hands out until it gives
// nothing. `largest`, when given, gets the largest output handed out at once.
Result<std::string> streamed(BodyTransform& transform, std::string_view body,
                             std::size_t piece = std::string_view::npos,
                             std::size_t* largest = nullptr) {
  std::string out;
  auto take = [&](Result<std::string> step) -> std::optional<Error> {
    for (;;) {
      if (!step) return step.error();
      if (step->empty()) return std::nullopt;
      if (largest) *largest = std::max(*largest, step->size());
      out += *step;
      step = transform.more();
    }
  };
  do {
    const std::string_view next = body.substr(0, piece);
    body.remove_prefix(next.size());
    if (auto failed = take(transform.update(next))) return *failed;
  } while (!body.empty());
  if (auto failed = take(transform.finish())) return *failed;
  return out;
}

Headers headers_of(std::initializer_list<std::pair<const char*, const char*>> list) {
  Headers h;
  for (auto& [n, v] : list) h.add(n, v);
  return h;
}

}  // namespace

TEST(ProxyAdmission, InterceptHostRules) {
  const std::vector<std::string> monitored{"api.openai.com", "claude.ai"};
  struct Case {
    const char* host;
    bool expected;
  } cases[] = {
      {"api.openai.com", true}, {"API.OpenAI.com..", true},
      {"x.claude.ai", true},    {"claude.ai.evil", false},
      {"notclaude.ai", false},  {"", false},
      {"...", false},           {"openai.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_intercept_host(monitored, c.host), c.expected) << c.host;
}

TEST(ProxyAdmission, EncodingTelemetryTierAndHost) {
  EXPECT_TRUE(content_encoding_supported(headers_of({})));
  EXPECT_TRUE(content_encoding_supported(headers_of({{"Content-Encoding", "gzip, BR"}})));
  EXPECT_TRUE(content_encoding_supported(headers_of({{"Content-Encoding", " , identity,"}})));
  EXPECT_FALSE(content_encoding_supported(headers_of({{"Content-Encoding", "compress"}})));
  EXPECT_FALSE(content_encoding_supported(headers_of({{"Content-Encoding", "x-gzip"}})));
  // Only the first header is looked at here; the decoder sees every one.
  EXPECT_TRUE(content_encoding_supported(
      headers_of({{"Content-Encoding", "gzip"}, {"Content-Encoding", "compress"}})));
  EXPECT_FALSE(parse_content_codings(
                   headers_of({{"Content-Encoding", "gzip"}, {"Content-Encoding", "compress"}}))
                   .ok());

  EXPECT_TRUE(is_telemetry_path("/v1/STATSIG/x"));
  EXPECT_TRUE(is_telemetry_path("/api/ces/v1"));
  EXPECT_FALSE(is_telemetry_path("/v1/chat"));

  EXPECT_EQ(classify_tier("api.x.com", "/"), "api");
  EXPECT_EQ(classify_tier("x.com", "/Models/GenerateContent"), "api");
  EXPECT_EQ(classify_tier("chat.x.com", "/backend/conversation"), "web");

  RequestHead head;
  head.headers.add("Host", "Chat.Example:443");
  EXPECT_EQ(request_host(head), "chat.example");
  head.uri = "https://API.vendor.test/v1";
  EXPECT_EQ(request_host(head), "api.vendor.test");
  RequestHead bad;
  bad.headers.add("Host",
                  "a\x7f"
                  "b");
  EXPECT_EQ(request_host(bad), "");
  EXPECT_EQ(app_label_for_host(""), "desktop");
  EXPECT_EQ(app_label_for_host("unknown.example"), "unknown.example");
}

TEST(ProxyAdmission, ToolsCacheCreatesMissingFileWithEveryLabel) {
  auto dir = std::filesystem::temp_directory_path() / ("qvn-tools-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ToolsCache cache(dir / "tools.json");
  EXPECT_EQ(cache.fresh(), nullptr);
  auto list = cache.refresh();
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->empty());
  auto saved = config::load_tools_config(dir / "tools.json");
  ASSERT_EQ(saved.kind, config::ToolsConfigLoad::Kind::loaded);
  EXPECT_EQ(saved.config.unmonitored, *list);
  // Fresh for two whole seconds: the file is not read again.
  std::ofstream(dir / "tools.json") << R"({"unmonitored":[]})";
  EXPECT_EQ(cache.fresh(), list);
  std::filesystem::remove_all(dir);
}

// Once the list is two seconds old, a file left as it was is not read again; any change to it
// (content, a file put in its place, or a change too recent for its times to be trusted) is.
TEST(ProxyAdmission, ToolsCacheReadsTheFileAgainOnlyWhenItChanged) {
  auto dir = std::filesystem::temp_directory_path() / ("qvn-tools2-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "tools.json";
  const auto age = [&](const std::filesystem::path& path) {  // times ten seconds back
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    wall.tv_sec -= 10;
    const timespec times[2] = {wall, wall};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto t0 = ToolsCache::Clock::now();
  const auto later = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool read_again;
    std::string then;  // the one tool listed once read again
  };
  const Case cases[] = {
      {"left as it was", [] {}, false, ""},
      {"rewritten in place", [&] { std::ofstream(file) << R"({"unmonitored":["B"]})"; }, true, "B"},
      {"replaced by another file",
       [&] {
         std::ofstream(dir / "new.json") << R"({"unmonitored":["A"]})";
         age(dir / "new.json");
         std::filesystem::rename(dir / "new.json", file);
       },
       true, "A"},
  };
  for (const Case& c : cases) {
    std::ofstream(file) << R"({"unmonitored":["A"]})";
    ToolsCache cache(file);
    // Just written: its times are not trusted, so the list due is read again.
    auto first = cache.refresh(t0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.fresh(later(2)), nullptr) << c.what;
    age(file);
    auto list = cache.refresh(later(2));
    ASSERT_NE(list, first);
    EXPECT_EQ(*list, std::vector<std::string>{"A"});
    c.change();
    EXPECT_EQ(cache.fresh(later(3)), list) << c.what;  // not due: no look at the file
    EXPECT_EQ(cache.fresh(later(4)) == nullptr, c.read_again) << c.what;
    if (c.read_again) {
      auto again = cache.refresh(later(4));
      ASSERT_NE(again, list) << c.what;
      EXPECT_EQ(*again, std::vector<std::string>{c.then}) << c.what;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ProxyDecoding, CodingChainsAndFailures) {
  const std::string plain = chat("hello there, this is a test body") + std::string(5000, ' ');
  // Listed gzip then br: br was applied last, so it is undone first.
  auto both = decode_body(brotli(gzip(plain)), {Coding::gzip, Coding::br});
  ASSERT_TRUE(std::holds_alternative<std::string>(both));
  EXPECT_EQ(std::get<std::string>(both), plain);
  EXPECT_EQ(std::get<std::string>(decode_body(zstd(plain), {Coding::zstd})), plain);
  EXPECT_EQ(std::get<std::string>(decode_body(gzip(plain, MAX_WBITS), {Coding::deflate})), plain);
  EXPECT_EQ(std::get<std::string>(decode_body(plain, {Coding::identity})), plain);
  // Two gzip members are one body.
  EXPECT_EQ(std::get<std::string>(decode_body(gzip("ab") + gzip("cd"), {Coding::gzip})), "abcd");

  std::string corrupt = gzip(plain);
  corrupt[corrupt.size() / 2] ^= 0x55;
  EXPECT_TRUE(std::holds_alternative<Error>(decode_body(corrupt, {Coding::gzip})));
  std::string truncated = gzip(plain).substr(0, 20);
  EXPECT_TRUE(std::holds_alternative<Error>(decode_body(truncated, {Coding::gzip})));
  EXPECT_TRUE(std::holds_alternative<Error>(decode_body("not zstd", {Coding::zstd})));
  EXPECT_TRUE(std::holds_alternative<Error>(decode_body("xx", {Coding::br})));

  // A small body that inflates past the limit is not decoded whole.
  const std::string bomb = gzip(std::string(1 << 20, 'a'));
  EXPECT_TRUE(std::holds_alternative<DecodeTooLarge>(decode_body(bomb, {Coding::gzip}, 1000)));
  EXPECT_TRUE(std::holds_alternative<DecodeTooLarge>(
      decode_body(zstd(std::string(1 << 20, 'a')), {Coding::zstd}, 1000)));

  // The decode that keeps nothing finds the size the whole decode makes, through chains too,
  // and fails where the decode fails.
  struct Measured {
    std::string body;
    std::vector<Coding> codings;
  } measured[] = {{brotli(gzip(plain)), {Coding::gzip, Coding::br}},
                  {zstd(plain), {Coding::zstd}},
                  {gzip(gzip(plain)), {Coding::gzip, Coding::gzip}},
                  {gzip("ab") + gzip("cd"), {Coding::gzip}},
                  {plain, {Coding::identity}}};
  for (const auto& m : measured) {
    const auto whole = decode_body(m.body, m.codings);
    ASSERT_TRUE(std::holds_alternative<std::string>(whole));
    EXPECT_EQ(std::get<std::size_t>(measure_decoded(m.body, m.codings)),
              std::get<std::string>(whole).size());
    // Given its size, the decode fills one block made whole up front.
    const auto sized =
        decode_body(m.body, m.codings, kDecodedBodyCap, std::get<std::string>(whole).size());
    EXPECT_EQ(std::get<std::string>(sized), std::get<std::string>(whole));
  }
  EXPECT_TRUE(std::holds_alternative<DecodeTooLarge>(measure_decoded(bomb, {Coding::gzip}, 1000)));
  EXPECT_TRUE(std::holds_alternative<DecodeTooLarge>(
      measure_decoded(gzip(gzip(std::string(1 << 20, 'a'))), {Coding::gzip, Coding::gzip}, 1000)));
  EXPECT_TRUE(std::holds_alternative<Error>(measure_decoded(corrupt, {Coding::gzip})));
  EXPECT_TRUE(std::holds_alternative<Error>(measure_decoded(truncated, {Coding::gzip})));
}

// A zstd frame may ask for a window of at most 8 MiB, the limit of HTTP's zstd content
// coding; past it (or in a legacy format, which libzstd reads outside that limit) the body is
// refused like corrupt data in every pass, before the decoder makes the window.
TEST(ProxyDecoding, ZstdWindowsPastTheLimitAndLegacyFramesAreRefused) {
  const std::string content = chat("please summarise the meeting notes");
  std::string big(12 << 20, 'a');
  for (std::size_t i = 0; i < big.size(); i += 4096)
    big[i] = static_cast<char>('a' + i / 4096 % 26);
  struct Case {
    const char* what;
    std::string body;
    bool decodes;
  } cases[] = {
      {"an 8 MiB window", zstd_frame(0x68, content), true},
      {"an encoder's 8 MiB window", zstd_windowed(big, 23), true},
      {"a 9 MiB window", zstd_frame(0x69, content), false},
      {"a 128 MiB window", zstd_frame(0x88, content), false},
      {"an encoder's 16 MiB window", zstd_windowed(big, 24), false},
      {"a legacy (v0.7) frame", std::string("\x27\xb5\x2f\xfd\x00\x17\xff\x00\x65", 9), false},
      {"a good frame, then one with a 128 MiB window", zstd(content) + zstd_frame(0x88, content),
       false},
      {"a frame that names a dictionary",
       [&] {
         std::string frame = zstd_frame(0x68, content);
         frame[4] = '\x01';  // a one-byte dictionary id follows the window descriptor
         return frame.insert(6, 1, '\x07');
       }(),
       false},
  };
  for (const auto& c : cases) {
    const DecodeOutcome whole = decode_body(c.body, {Coding::zstd});
    const DecodedSize measured = measure_decoded(c.body, {Coding::zstd});
    const bool streamed_whole = streamed(*make_decoding_transform({Coding::zstd}), c.body).ok();
    if (c.decodes) {
      ASSERT_TRUE(std::holds_alternative<std::string>(whole)) << c.what;
      EXPECT_EQ(std::get<std::size_t>(measured), std::get<std::string>(whole).size()) << c.what;
      EXPECT_TRUE(streamed_whole) << c.what;
    } else {
      EXPECT_TRUE(std::holds_alternative<Error>(whole)) << c.what;
      EXPECT_TRUE(std::holds_alternative<Error>(measured)) << c.what;
      EXPECT_FALSE(streamed_whole) << c.what;
    }
  }
  EXPECT_EQ(std::get<std::string>(decode_body(zstd_frame(0x68, content), {Coding::zstd})), content);
  // The refusal names the window, for the log.
  const DecodeOutcome refused = decode_body(zstd_frame(0x88, content), {Coding::zstd});
  EXPECT_NE(std::get<Error>(refused).message.find("window"), std::string::npos);
}

// The room a decode takes for its decoders holds what they allocate, in the pass that measures
// and in the one that keeps the body, for every coding and chain: the windows the body
// declares where it is undone first, the most the coding allows where it is not known.
TEST(BodyRoom, TheDecodersHoldNoMoreThanTheirRoom) {
  std::string text;
  std::uint32_t seed = 11;
  for (int i = 0; i < (1 << 20); ++i) {
    seed = seed * 1103515245u + 12345u;
    text += "abcdefghijklmnopqrstuvwxyz ,.0123"[(seed >> 16) % 33];
  }
  const std::string prompt = chat("please look at the notes");
  struct Case {
    const char* what;
    std::string body;
    std::vector<Coding> codings;
    std::size_t at_most;  // the room for this body, at most
  } cases[] = {
      {"gzip", gzip(text), {Coding::gzip}, 256 << 10},
      {"deflate", gzip(text, MAX_WBITS), {Coding::deflate}, 256 << 10},
      {"a short zstd prompt", zstd(prompt), {Coding::zstd}, 512 << 10},
      {"zstd, an 8 MiB window", zstd_windowed(text, 23), {Coding::zstd}, 9 << 20},
      {"brotli, a 1 KiB window", brotli(text, 9, 10), {Coding::br}, 4 << 20},
      {"brotli, a 16 MiB window", brotli(text, 9, 24), {Coding::br}, 20 << 20},
      {"brotli over gzip", brotli(gzip(text), 5, 16), {Coding::gzip, Coding::br}, 20 << 20},
      {"zstd over zstd", zstd(zstd(text)), {Coding::zstd, Coding::zstd}, 18 << 20},
  };
  for (const auto& c : cases) {
    std::size_t held = 0;
    const DecodedSize measured = measure_decoded(c.body, c.codings, kDecodedBodyCap, &held);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(measured)) << c.what;
    const std::size_t room = decoder_room(c.codings, c.body);
    EXPECT_GT(held, 0u) << c.what;
    EXPECT_LE(held, room) << c.what;
    EXPECT_LE(room, decoder_room(c.codings)) << c.what;
    EXPECT_LE(room, c.at_most) << c.what;
    // The decode that keeps the body stays within the same room.
    EXPECT_TRUE(std::holds_alternative<std::string>(
        decode_body(c.body, c.codings, kDecodedBodyCap, std::get<std::size_t>(measured))))
        << c.what;
  }
  // Without the body, every coding counts the most it allows: zstd's 8 MiB window, brotli's
  // 16 MiB and its tables.
  EXPECT_GE(decoder_room({Coding::zstd}), kZstdMostWindow);
  EXPECT_GE(decoder_room({Coding::br}), std::size_t(16) << 20);
  EXPECT_EQ(decoder_room({Coding::identity}), 0u);
  EXPECT_EQ(decoder_room({Coding::gzip, Coding::zstd}),
            decoder_room({Coding::gzip}) + decoder_room({Coding::zstd}));
}

// The one rule for a body's room: what a body takes while it is read, knowing only its
// length, covers what it needs once read and measured (so it never asks for more while it
// holds room); what is known is taken, not the worst case.
TEST(BodyRoom, TheReadsRoomCoversTheVerdictsAndWhatIsKnownIsTaken) {
  constexpr std::size_t kLimit = 4 << 20;
  constexpr std::size_t kPiece = 16 * 1024;
  const std::optional<std::vector<Coding>> plain;
  const std::optional<std::vector<Coding>> gz = std::vector<Coding>{Coding::gzip};
  const std::optional<std::vector<Coding>> zs = std::vector<Coding>{Coding::zstd};
  struct Case {
    const char* what;
    std::optional<std::vector<Coding>> codings;
    BodyLength reading;  // as the read knows it once past the free bytes
    std::size_t raw;
    std::optional<std::size_t> decoded;
  } cases[] = {
      {"chunked gzip, 300 KiB decoding to 600 KiB",
       gz,
       {kLimit + kPiece, false},
       300 << 10,
       600 << 10},
      {"declared gzip, 300 KiB decoding to 4 MiB", gz, {300 << 10, true}, 300 << 10, kLimit},
      {"chunked zstd, 1 MiB decoding to 3 MiB", zs, {kLimit + kPiece, false}, 1 << 20, 3 << 20},
      {"chunked plain, 2 MiB", plain, {kLimit + kPiece, false}, 2 << 20, std::nullopt},
      {"declared plain, 3 MiB", plain, {3 << 20, true}, 3 << 20, std::nullopt},
      {"chunked gzip past the limit once decoded", gz, {kLimit + kPiece, false}, 1 << 20, SIZE_MAX},
  };
  for (const auto& c : cases) {
    // The read counts the most the codings' decoders can hold; the decode, what measuring
    // found them to hold, which is never more.
    const std::size_t most = c.codings ? decoder_room(*c.codings) : 0;
    const std::size_t reading = body_room(c.codings, c.reading, std::nullopt, kLimit, most);
    const std::size_t read = body_room(c.codings, {c.raw, true}, std::nullopt, kLimit, most);
    for (const std::size_t held : {std::size_t(0), most / 2, most}) {
      const std::size_t verdict = body_room(c.codings, {c.raw, true}, c.decoded, kLimit, held);
      EXPECT_GE(read, verdict) << c.what;
      // Measuring holds the bytes and the decoders beside them.
      if (c.codings) {
        EXPECT_GE(read, c.raw + held) << c.what;
      }
    }
    EXPECT_GE(reading, read) << c.what;
  }
  // What is known: a short gzip prompt needs its few KiB, not the most its coding could make.
  EXPECT_EQ(body_room(gz, {390, true}, 2048, kLimit), 390u + 2048);
  EXPECT_EQ(body_room(gz, {300 << 10, true}, 600 << 10, kLimit), (300u << 10) + 2 * (600u << 10));
  // A bomb that decodes past the limit, and a staller's declared length past it: the bytes
  // alone, for they go on as they came.
  EXPECT_EQ(body_room(gz, {1 << 20, true}, SIZE_MAX, kLimit), 1u << 20);
  EXPECT_EQ(body_room(plain, {kLimit + kPiece, true}, std::nullopt, kLimit), kLimit + kPiece);
  // A plain body: itself and the inspection room beside it.
  EXPECT_EQ(body_room(plain, {200 << 10, true}, std::nullopt, kLimit), 2 * (200u << 10));
}

// A chain lists at most five codings, every Content-Encoding line together, identity
// included and empty list items not: a longer one is refused before any decoder is made, by
// the header's reader and by every decode (whole, measured, streamed); one within the bound
// decodes.
TEST(ProxyDecoding, ChainsOfAtMostFiveCodings) {
  auto listing = [](std::size_t count, const char* coding) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += i == 0 ? coding : std::string(", ") + coding;
    return list;
  };
  const std::string five = listing(5, "gzip");
  const std::string six = listing(6, "gzip");
  const std::string many = listing(1500, "gzip");
  const std::string three = listing(3, "gzip");
  struct Header {
    const char* what;
    std::vector<std::string> lines;
    std::optional<std::size_t> codings;  // none: refused
  } headers[] = {
      {"five on one line", {five}, 5},
      {"six on one line", {six}, std::nullopt},
      {"1,500 on one line", {many}, std::nullopt},
      {"three and three on two lines", {three, three}, std::nullopt},
      {"two and three on two lines", {"gzip, BR", "zstd, deflate, gzip"}, 5},
      {"identity counts", {"gzip, identity, identity, identity, identity, identity"}, std::nullopt},
      {"empty items do not", {"gzip,, ,gzip,,,, gzip, gzip ,gzip,,,"}, 5},
  };
  for (const auto& h : headers) {
    Headers fields;
    for (const auto& line : h.lines) fields.add("Content-Encoding", line);
    const auto parsed = parse_content_codings(fields);
    if (h.codings) {
      ASSERT_TRUE(parsed.ok()) << h.what;
      EXPECT_EQ(parsed->size(), *h.codings) << h.what;
    } else {
      ASSERT_FALSE(parsed.ok()) << h.what;
      EXPECT_EQ(parsed.error().message, "the body lists more than 5 content codings") << h.what;
    }
  }

  const std::string plain = chat("please summarise the meeting notes for me");
  auto coded = [&](std::size_t times) {
    std::string body = plain;
    for (std::size_t i = 0; i < times; ++i) body = gzip(body);
    return body;
  };
  struct Chain {
    const char* what;
    std::string body;
    std::vector<Coding> codings;
    bool decodes;
  } chains[] = {
      {"five gzip", coded(5), std::vector<Coding>(5, Coding::gzip), true},
      {"every coding",
       gzip(zstd(brotli(gzip(plain, MAX_WBITS)))),
       {Coding::deflate, Coding::br, Coding::zstd, Coding::gzip, Coding::identity},
       true},
      {"six gzip", coded(6), std::vector<Coding>(6, Coding::gzip), false},
      {"1,500 gzip", coded(1500), std::vector<Coding>(1500, Coding::gzip), false},
      {"five gzip and identity", coded(5),
       [] {
         std::vector<Coding> c(5, Coding::gzip);
         c.push_back(Coding::identity);
         return c;
       }(),
       false},
  };
  for (const auto& c : chains) {
    std::size_t held = 0;
    const DecodedSize measured = measure_decoded(c.body, c.codings, kDecodedBodyCap, &held);
    const DecodeOutcome whole = decode_body(c.body, c.codings);
    auto transform = make_decoding_transform(c.codings);
    auto through = streamed(*transform, c.body);
    auto ended = transform->finish();
    if (c.decodes) {
      ASSERT_TRUE(std::holds_alternative<std::string>(whole)) << c.what;
      EXPECT_EQ(std::get<std::string>(whole), plain) << c.what;
      EXPECT_EQ(std::get<std::size_t>(measured), plain.size()) << c.what;
      ASSERT_TRUE(through.ok()) << c.what;
      EXPECT_EQ(*through, plain) << c.what;
      continue;
    }
    // Refused for its length, not by a decoder: none was made, and none held any memory.
    ASSERT_TRUE(std::holds_alternative<Error>(whole)) << c.what;
    EXPECT_EQ(std::get<Error>(whole).message, "the body lists more than 5 content codings")
        << c.what;
    ASSERT_TRUE(std::holds_alternative<Error>(measured)) << c.what;
    EXPECT_EQ(held, 0u) << c.what;
    EXPECT_FALSE(through.ok()) << c.what;
    EXPECT_FALSE(ended.ok()) << c.what;
  }
}

TEST(ProxyDecoding, StreamingTransformInPieces) {
  const std::string plain(200000, 'z');
  const std::string coded = gzip(brotli(plain));
  auto transform = make_decoding_transform({Coding::br, Coding::gzip});
  auto out = streamed(*transform, coded, 7);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, plain);
  auto cut = make_decoding_transform({Coding::gzip});
  EXPECT_FALSE(streamed(*cut, gzip(plain).substr(0, 30)).ok());

  // A small piece that expands past the per-piece limit fails, also when the expansion
  // happens in a later stage of a stacked chain.
  const std::string zeros(1 << 20, '\0');
  auto bomb = make_decoding_transform({Coding::zstd}, 100000);
  EXPECT_FALSE(streamed(*bomb, zstd(zeros)).ok());
  auto stacked = make_decoding_transform({Coding::gzip, Coding::gzip}, 100000);
  const std::string twice = gzip(gzip(zeros));
  ASSERT_LT(twice.size(), 100000u);
  EXPECT_FALSE(streamed(*stacked, twice).ok());
  auto fits = make_decoding_transform({Coding::zstd}, 2 << 20);
  auto whole = streamed(*fits, zstd(zeros));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, zeros);

  // What one piece decodes to is handed out a bounded piece at a time (each sent on before
  // the next is made), never held whole: 8 MiB from one 16 KiB piece, in every chain shape.
  const std::string many(std::size_t(8) << 20, 'q');
  const struct {
    const char* what;
    std::vector<Coding> codings;
    std::string body;
  } bounded[] = {
      {"zstd", {Coding::zstd}, zstd(many)},
      {"brotli", {Coding::br}, brotli(many)},
      {"gzip", {Coding::gzip}, gzip(many)},
      {"gzip over zstd", {Coding::zstd, Coding::gzip}, gzip(zstd(many))},
      {"zstd over gzip over brotli",
       {Coding::br, Coding::gzip, Coding::zstd},
       zstd(gzip(brotli(many)))},
  };
  for (const auto& c : bounded) {
    std::size_t largest = 0;
    auto out = streamed(*make_decoding_transform(c.codings), c.body, 16 << 10, &largest);
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().message;
    EXPECT_EQ(out->size(), many.size()) << c.what;
    EXPECT_TRUE(*out == many) << c.what;
    EXPECT_LE(largest, std::size_t(256) << 10) << c.what;
  }
}

// Streamed bodies through the proxy core, each decoded by a zstd decoder with an 8 MiB
// window, under a budget with room for one such decoder at a time: the decoders are freed as
// each body ends, so that while the upstream holds every answer they hold nothing, and the
// decoders never hold more than the budget.
TEST(ProxyDecoding, StreamedDecodersAreFreedWhenTheirBodyEnds) {
  constexpr std::size_t kBodies = 4;
  constexpr std::size_t kBudget = std::size_t(16) << 20;
  const std::string body = zstd_frame(0x68, chat("please summarise the meeting notes"));
  ASSERT_GE(decoder_room({Coding::zstd}, body), kZstdMostWindow);
  ASSERT_GT(decoder_room({Coding::zstd}, body) * 2, kBudget);  // room for one at a time
  const std::size_t before = decoders_memory_in_use();

  qvn::testing::LoopbackListener upstream(kBodies);
  std::size_t held_while_answers_wait = 0;
  std::thread serving([&] {
    std::vector<int> held;
    for (std::size_t i = 0; i < kBodies; ++i) {
      const int fd = ::accept4(upstream.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      timeval timeout{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string got;
      char buf[4096];
      for (ssize_t n; !got.ends_with("0\r\n\r\n") && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
      }
      held.push_back(fd);
    }
    held_while_answers_wait = decoders_memory_in_use() - before;
    for (const int fd : held) {
      const std::string_view answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });

  boost::asio::io_context io;
  ProxyConfig config;
  config.listen = "127.0.0.1:0";
  config.connection_threads = 2;
  config.body_budget = std::make_shared<MemoryBudget>(kBudget, 20s);
  std::atomic<std::size_t> most_held{0};
  config.on_request = [&](ProxyRequest&) -> Awaitable<Outcome> {
    most_held = std::max(most_held.load(), decoders_memory_in_use() - before);
    Forward forward;
    forward.transform = make_decoding_transform({Coding::zstd});
    co_return forward;
  };
  auto server = ProxyServer::bind(io, std::move(config));
  ASSERT_TRUE(server) << server.error().message;
  std::thread proxy([&] { (void)(*server)->run(1); });

  const std::string request = "POST http://127.0.0.1:" + std::to_string(upstream.port) +
                              "/v1/telemetry HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Encoding: zstd\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::string> answers(kBodies);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kBodies; ++i) {
    clients.emplace_back([&, i] {
      std::string reply(4096, '\0');
      reply.resize(
          qvn::testing::raw_exchange((*server)->local_port(), request, reply.data(), reply.size()));
      answers[i] = reply;
    });
  }
  for (auto& client : clients) client.join();
  serving.join();
  (*server)->stop();
  proxy.join();
  for (const auto& answer : answers)
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(held_while_answers_wait, 0u);
  EXPECT_LE(most_held.load(), kBudget);
  EXPECT_EQ(decoders_memory_in_use(), before);
}

TEST(ProxyAssembly, Base64AndDataUrls) {
  EXPECT_EQ(decode_attachment_base64("aGVsbG8="), "hello");
  EXPECT_EQ(decode_attachment_base64("aGk="), "hi");
  EXPECT_FALSE(decode_attachment_base64("aGVsbG8"));   // padding required
  EXPECT_FALSE(decode_attachment_base64("aGVsbG9="));  // non-zero trailing bits
  EXPECT_FALSE(decode_attachment_base64("aG Vs"));
  EXPECT_FALSE(decode_attachment_base64(""));
  EXPECT_FALSE(decode_attachment_base64("a==="));

  auto url = parse_base64_data_url("data:;base64,QUJD");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->first, "application/octet-stream");
  EXPECT_EQ(url->second, "QUJD");
  EXPECT_FALSE(parse_base64_data_url("data:text/plain,abc"));
  EXPECT_FALSE(parse_base64_data_url("DATA:image/png;base64,QUJD"));
  EXPECT_EQ(attachment_name_for_mime("text/csv"), "attachment.csv");
  EXPECT_EQ(attachment_name_for_mime("Text/CSV"), "attachment.bin");
  EXPECT_EQ(choose_attachment_name(std::string("  "), "%PDF-1.4"), "upload.pdf");

  auto media = make_media_part("audio/wav", "QUJD");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->type, "audio");
  EXPECT_EQ(make_media_part("Audio/wav", "QUJD")->type, "image");
  EXPECT_FALSE(make_media_part("image/png", ""));
  EXPECT_TRUE(make_media_part("image/png", std::string(kMaxAttachmentBase64, 'A')));
  EXPECT_FALSE(make_media_part("image/png", std::string(kMaxAttachmentBase64 + 1, 'A')));
}

TEST(ProxyAssembly, MediaShapes) {
  struct Case {
    const char* json;
    std::vector<std::string> types;
  } cases[] = {
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}})",
       {"image"}},
      {R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"QUJD"}})",
       {}},
      {R"({"type":"image_url","image_url":{"url":"data:;base64,QUJD"}})", {"image"}},
      {R"({"type":"input_image","image_url":"https://x/y.png"})", {}},
      {R"({"inline_data":{"mime_type":"audio/ogg","data":"QUJD"}})", {"audio"}},
      {R"({"inlineData":{"mimeType":"video/mp4","data":"QUJD"}})", {}},
      {R"([{"inlineData":{"mimeType":"image/jpeg","data":"QUJD"},"x":{"inline_data":{"mime_type":"image/png","data":"QUJD"}}}])",
       {"image", "image"}},
  };
  for (const auto& c : cases) {
    std::vector<guard::MediaPart> parts;
    extract_media_parts(read_json(c.json)->value, parts);
    std::vector<std::string> types;
    for (auto& p : parts) types.push_back(p.type);
    EXPECT_EQ(types, c.types) << c.json;
  }
}

TEST(ProxyAssembly, GateFallbackAndAttachments) {
  EXPECT_FALSE(assemble_prompt("not json"));
  EXPECT_FALSE(assemble_prompt("[1,2,3]"));
  EXPECT_FALSE(assemble_prompt(chat("  hi  ")));
  auto four = assemble_prompt(chat(" abcd "));
  ASSERT_TRUE(four);
  EXPECT_TRUE(four->rewritable);

  auto card = assemble_prompt(chat("pay with 4111 1111 1111 1111 and mail bob@corp.io"));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->masked_items.front().text, "pay with •••• •••• •••• 1111 and mail b•••@corp.io");
  ASSERT_EQ(card->device_findings.size(), 1u);
  EXPECT_EQ(card->device_findings[0].count, 2u);

  // Media alone passes the gate.
  auto image = assemble_prompt(
      R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}]}]})");
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->has_media());
  EXPECT_FALSE(image->rewritable);

  // No structured items: the prompt-like fallback, never rewritable.
  auto fallback =
      assemble_prompt(R"({"q":{"text":"please summarise the quarterly report for me"}})");
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->structured);
  EXPECT_FALSE(fallback->rewritable);

  // A text document becomes a second user message; the body is no longer rewritable.
  Json body = {
      {"messages",
       Json::array(
           {{{"role", "user"},
             {"content", Json::array({{{"type", "text"}, {"text", "what is in this file?"}},
                                      {{"type", "file"},
                                       {"file",
                                        {{"file_data",
                                          "data:text/csv;base64," +
                                              b64("name,card\nbob,4111111111111111\n")}}}}})}}})}};
  auto doc = assemble_prompt(write_json(body).value());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->attachments, 1u);
  EXPECT_FALSE(doc->rewritable);
  EXPECT_EQ(doc->item_text(doc->masked_items.size() - 1).find("bob,4111111111111111") !=
                std::string::npos,
            true);
  EXPECT_EQ(doc->unreadable_attachments, 0u);

  // A document whose text cannot be read is counted as not scanned.
  Json broken = {
      {"messages",
       Json::array({{{"role", "user"},
                     {"content", Json::array({{{"type", "text"}, {"text", "read this pdf please"}},
                                              {{"type", "document"},
                                               {"source",
                                                {{"type", "base64"},
                                                 {"media_type", "application/pdf"},
                                                 {"data", b64("%PDF-1.4 garbage")}}}}})}}})}};
  auto unread = assemble_prompt(write_json(broken).value());
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->unreadable_attachments, 1u);
}

// Every attached document that is not read, for any reason, is counted as not read; one
// given by reference (its bytes not in the body) is not. A request whose only content is such
// a document passes the gate, with nothing for the Engine.
TEST(ProxyAssembly, EveryDocumentNotReadIsCounted) {
  const std::string csv_bytes = "name,card,note\n" + [] {
    std::string rows;
    for (int i = 0; i < 4; ++i) rows += "bob,4111111111111111,paid in full for the order\n";
    return rows;
  }();
  const std::string canonical = b64(csv_bytes);
  std::string wrapped;  // as MIME writes it: a line break after every 76 characters
  for (std::size_t i = 0; i < canonical.size(); i += 76) {
    wrapped += canonical.substr(i, 76) + "\r\n";
  }
  std::string unpadded = b64(csv_bytes + "x");
  ASSERT_EQ(unpadded.back(), '=');
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string url_safe = b64(csv_bytes + "\xfb\xff");
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_safe, b64(csv_bytes + "\xfb\xff"));
  std::string past_cap;
  for (std::size_t i = 0; i * 4 <= kMaxAttachmentBase64; ++i) past_cap += "QUFB";

  auto document = [](Json source) {
    return Json{{"type", "document"}, {"source", std::move(source)}};
  };
  auto base64_document = [&](const std::string& data, const std::string& media = "text/csv") {
    return document({{"type", "base64"}, {"media_type", media}, {"data", data}});
  };
  auto file = [](Json file) { return Json{{"type", "file"}, {"file", std::move(file)}}; };
  struct Case {
    const char* name;
    Json part;
    std::size_t read;
    std::size_t unread;
    bool media = false;
  };
  const Case cases[] = {
      {"canonical", base64_document(canonical), 1, 0},
      {"wrapped", base64_document(wrapped), 0, 1},
      {"unpadded", base64_document(unpadded), 0, 1},
      {"URL-safe", base64_document(url_safe), 0, 1},
      {"past the cap", base64_document(past_cap), 0, 1},
      {"text unreadable", base64_document(b64("%PDF-1.4 garbage"), "application/pdf"), 0, 1},
      {"plain-text source",
       document({{"type", "text"}, {"media_type", "text/plain"}, {"data", "card 4111"}}), 0, 1},
      {"content source", document({{"type", "content"}, {"content", Json::array()}}), 0, 1},
      {"file data, unpadded", file({{"file_data", "data:text/csv;base64," + unpadded}}), 0, 1},
      {"file data, canonical", file({{"file_data", "data:text/csv;base64," + canonical}}), 1, 0},
      {"empty data", base64_document(""), 0, 0},
      {"url source", document({{"type", "url"}, {"url", "https://example.com/a.pdf"}}), 0, 0},
      {"file source", document({{"type", "file"}, {"file_id", "file_1"}}), 0, 0},
      {"file by id", file({{"file_id", "file_1"}}), 0, 0},
      {"an image", base64_document("QUJD", "image/png"), 0, 0, true},
      {"inline CSV", Json{{"inline_data", {{"mime_type", "text/csv"}, {"data", canonical}}}}, 0, 1},
      {"inline video", Json{{"inlineData", {{"mimeType", "video/mp4"}, {"data", "QUJD"}}}}, 0, 1},
      {"inline, no type", Json{{"inlineData", {{"data", canonical}}}}, 0, 1},
      {"inline image", Json{{"inline_data", {{"mime_type", "image/png"}, {"data", "QUJD"}}}}, 0, 0,
       true},
      {"inline, empty data", Json{{"inline_data", {{"mime_type", "text/csv"}, {"data", ""}}}}, 0,
       0},
      {"input file, data URL",
       Json{{"type", "input_file"},
            {"filename", "a.csv"},
            {"file_data", "data:text/csv;base64," + canonical}},
       0, 1},
      {"input file by id", Json{{"type", "input_file"}, {"file_id", "file_1"}}, 0, 0},
      {"input file by address",
       Json{{"type", "input_file"}, {"file_url", "https://example.com/a.pdf"}}, 0, 0},
  };
  for (const Case& c : cases) {
    for (bool with_text : {true, false}) {
      Json content = Json::array({c.part});
      if (with_text)
        content.insert(content.begin(), Json{{"type", "text"}, {"text", "read it all"}});
      Json body = {{"messages", Json::array({{{"role", "user"}, {"content", content}}})}};
      auto prompt = assemble_prompt(write_json(body).value());
      const bool gate = with_text || c.read + c.unread > 0 || c.media;
      ASSERT_EQ(prompt.has_value(), gate) << c.name << (with_text ? "" : ", alone");
      if (!prompt) continue;
      EXPECT_EQ(prompt->attachments, c.read) << c.name;
      EXPECT_EQ(prompt->unreadable_attachments, c.unread) << c.name;
      EXPECT_EQ(prompt->only_unread, !with_text && c.read == 0 && c.unread > 0) << c.name;
    }
  }

  // A media part or document that repeats a key by which it is read counts as not read: a
  // reader elsewhere may take the copy that was not read. A text part's repeated keys are
  // walked as prompt text.
  const std::string csv =
      R"({"type":"base64","media_type":"text/csv","data":")" + canonical + "\"}";
  const struct {
    std::string part;
    std::size_t read;
    std::size_t unread;
    std::size_t media;
  } repeated[] = {
      {R"({"type":"document","source":)" + csv + R"(,"source":{"type":"text","data":"x"}})", 1, 1,
       0},
      {R"({"inline_data":{"mime_type":"image/png","data":"QUJD","data":")" + canonical + "\"}}", 0,
       1, 1},
      // A MIME type, or the inline data, given in both spellings: each is a copy of the key.
      {R"({"inlineData":{"mimeType":"image/png","mime_type":"text/csv","data":")" + canonical +
           "\"}}",
       0, 1, 1},
      {R"({"inlineData":{"mime_type":"image/png","mimeType":"image/png","data":"QUJD"}})", 0, 1, 1},
      {R"({"inlineData":{"mimeType":"image/png","data":"QUJD"},"inline_data":{"mime_type":"text/csv","data":")" +
           canonical + "\"}}",
       0, 1, 1},
      {R"({"type":"text","text":"a","type":"text","text":"b"})", 0, 0, 0},
  };
  for (const auto& c : repeated) {
    auto prompt = assemble_prompt(
        R"({"messages":[{"role":"user","content":[{"type":"text","text":"read it all"},)" + c.part +
        "]}]}");
    ASSERT_TRUE(prompt.has_value()) << c.part;
    EXPECT_EQ(prompt->attachments, c.read) << c.part;
    EXPECT_EQ(prompt->unreadable_attachments, c.unread) << c.part;
    EXPECT_EQ(prompt->media.size(), c.media) << c.part;
  }
}

// Bodies the gate lets through are assembled on the connection's thread: every body that
// yields a document (read or not) must be caught, also when escapes spell the names.
TEST(ProxyAssembly, TheInlineGateCatchesEveryDocument) {
  const std::string csv = b64("name,card\nbob,4111111111111111\n");
  struct Case {
    std::string body;
    bool document;
  };
  const std::vector<Case> cases = {
      {chat("summarise the attached document for me"), false},
      {R"({"messages":[{"role":"user","content":"a \"document\" in quotes"}]})", false},
      {R"({"messages":[{"role":"user","content":"hello there"}],"tag":"document"})", true},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"read it"},)"
       R"({"type":"file","file":{"file_data":"data:text/csv;base64,)" +
           csv + R"("}}]}]})",
       true},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"read it"},)"
       R"({"type":"file","file":{"file\u005fdata":")" +
           csv + R"("}}]}]})",
       true},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"read it"},)"
       R"({"type":"\u0064ocument","source":{"type":"base64","media_type":"text/csv",)"
       R"("data":")" +
           csv + R"("}}]}]})",
       true},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"read it"},)"
       R"({"type":"document","source":{"type":"base64","media_type":"application/pdf",)"
       R"("data":")" +
           b64("%PDF-1.4 garbage") + R"("}}]}]})",
       true},
  };
  for (const auto& c : cases) {
    auto prompt = assemble_prompt(c.body);
    ASSERT_TRUE(prompt) << c.body;
    const bool has_document = prompt->attachments + prompt->unreadable_attachments > 0;
    if (has_document) {
      EXPECT_TRUE(may_carry_document(c.body)) << c.body;
    }
    EXPECT_EQ(may_carry_document(c.body), c.document) << c.body;
  }
}

// The one scan at assembly gives what the separate passes over the texts as found give: the
// masked items, the device findings, the leak categories, whether anything is masked, and
// the preview an event keeps (a mask may reach across the join of two texts).
TEST(ProxyAssembly, OneScanAgreesWithTheSeparatePasses) {
  auto messages = [](std::vector<std::pair<std::string, std::string>> list) {
    Json array = Json::array();
    for (auto& [role, content] : list) array.push_back({{"role", role}, {"content", content}});
    return write_json(Json{{"model", "m"}, {"messages", array}}).value();
  };
  const std::string long_text = std::string(130, 'x') + " é 4111 1111 1111 1111 tail";
  const std::string bodies[] = {
      chat("what is the capital of France"),
      chat("pay with 4111 1111 1111 1111 and mail bob@corp.io"),
      chat(long_text),
      messages({{"system", "be brief"},
                {"user", "my key is sk-abcdefghijklmnopqrstuvwxyz and x@example.com"},
                {"assistant", "   "},
                {"user", long_text}}),
      // Either side of the join alone is no phone number.
      messages({{"user", "call 555"}, {"user", "123-4567 tomorrow"}}),
      messages(
          {{"user", "-----BEGIN PRIVATE KEY-----"}, {"user", "MII\n-----END PRIVATE KEY-----"}}),
      R"({"messages":[{"role":"assistant","content":"calling","tool_calls":[{"type":"function",)"
      R"("function":{"name":"send","arguments":"{\"to\":\"ann@corp.io\",\"n\":4111111111111111}"}}]}]})",
      R"({"contents":[{"role":"model","parts":[{"text":"ssn 123-45-6789"},{"text":"fine"}]}]})",
      R"({"q":{"text":"please summarise the report for bob@corp.io by Friday"}})",
  };
  for (const std::string& body : bodies) {
    auto prompt = assemble_prompt(body);
    ASSERT_TRUE(prompt) << body;
    std::vector<detect::PromptItem> found = detect::extract_prompt_items(read_json(body)->value);
    if (found.empty()) {
      for (auto& s : detect::find_prompt_like_strings(read_json(body)->value, 20)) {
        found.push_back(detect::PromptItem::message("user", s));
      }
    }
    ASSERT_EQ(prompt->masked_items.size(), found.size()) << body;
    detect::RedactionCounts counts;
    std::vector<std::string_view> texts;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const detect::PromptItem& item = found[i];
      EXPECT_EQ(prompt->item_text(i), item.text) << body;
      const std::string masked = detect::redact_text(item.text, counts);
      EXPECT_EQ(prompt->masked_items[i].text, masked) << body;
      EXPECT_EQ(prompt->masked_items[i].role, item.role) << body;
      EXPECT_EQ(prompt->masked_items[i].value, detect::redact_tool_call_value(item.value)) << body;
      if (!text::trim(item.text).empty()) texts.push_back(item.text);
    }
    EXPECT_EQ(prompt->texts(), texts) << body;
    EXPECT_EQ(prompt->device_findings, detect::device_finding_counts(counts)) << body;
    EXPECT_EQ(prompt->findings.leak_categories, local_leak_categories(texts)) << body;
    bool maskable = false;
    for (std::string_view t : texts) {
      detect::RedactionCounts scratch;
      maskable = maskable || detect::redact_text(t, scratch) != t;
    }
    EXPECT_EQ(prompt->findings.maskable, maskable) << body;
    detect::RedactionCounts scratch;
    const std::string preview = detect::redact_text(join_texts(texts), scratch);
    EXPECT_EQ(prompt->findings.preview, text::take_chars(preview, events::kPreviewChars)) << body;
    EXPECT_EQ(text_findings(texts).preview, prompt->findings.preview) << body;
  }
}

// Large masked messages are handed over from the prompt instead of masked again: the body
// written back is the one masking every text the walk takes gives.
TEST(ProxyDecision, RedactedLargeBodyMatchesMaskingEveryText) {
  const std::string large = std::string(70000, 'n') + " card 4111 1111 1111 1111 \"q\"";
  Json body = {
      {"model", "m"},
      {"messages", Json::array({{{"role", "user"}, {"content", large}},
                                {{"role", "assistant"}, {"content", "noted: bob@corp.io"}},
                                {{"role", "user"}, {"content", large}},
                                {{"role", "user"}, {"content", std::string(70000, 'p')}}})}};
  const std::string text = write_json(body).value();
  auto prompt = assemble_prompt(text);
  ASSERT_TRUE(prompt);
  guard::GuardVerdict allow;
  allow.decision = "allow";
  auto record = fold_verdict(prompt->findings, prompt->rewritable, allow, false);
  ASSERT_EQ(record.decision, Decision::redact);
  const std::string expected = detect::redact_request_body(text, [](std::string_view t) {
    detect::RedactionCounts scratch;
    return detect::redact_text(t, scratch);
  });
  EXPECT_EQ(redacted_request_body(text, *prompt, record), expected);
  EXPECT_NE(expected.find("•••• •••• •••• 1111 \\\"q\\\""), std::string::npos);
}

TEST(ProxyDecision, FoldTable) {
  auto verdict = [](std::string decision) {
    guard::GuardVerdict v;
    v.decision = std::move(decision);
    return v;
  };
  const std::vector<std::string> card{"pay 4111 1111 1111 1111"};
  const std::vector<std::string> plain{"what is the capital of France"};

  auto r = fold_verdict(card, true, verdict("allow"), false);
  EXPECT_EQ(r.decision, Decision::redact);
  EXPECT_EQ(r.phrase, "financial data");
  EXPECT_EQ(r.titles, std::vector<std::string>{"Financial Data"});
  EXPECT_EQ(r.preview, "pay •••• •••• •••• 1111");
  EXPECT_EQ(fold_verdict(card, false, verdict("allow"), false).decision, Decision::block);
  EXPECT_EQ(fold_verdict(plain, true, verdict("allow"), false).decision, Decision::allow);
  EXPECT_EQ(fold_verdict(plain, true, verdict("Redact"), false).decision, Decision::allow);
  EXPECT_EQ(fold_verdict(plain, true, verdict("redact"), false).decision, Decision::redact);
  EXPECT_EQ(fold_verdict(plain, false, verdict("redact"), false).decision, Decision::block);

  // A local block becomes a redact only under metadata_only, for a rewritable body.
  guard::GuardVerdict local = local_block_verdict();
  local.decided_on_device = true;
  auto md = fold_verdict(plain, true, local, true);
  EXPECT_EQ(md.decision, Decision::redact);
  EXPECT_EQ(decision_resolution(md), "local-allow");
  EXPECT_EQ(md.phrase, "a policy violation");
  auto lb = fold_verdict(plain, true, local, false);
  EXPECT_EQ(lb.decision, Decision::block);
  EXPECT_EQ(decision_resolution(lb), "local-block");
  EXPECT_EQ(fold_verdict(plain, true, verdict("block"), true).decision, Decision::block);

  // The Engine's type gives way to a sensitive local category.
  guard::GuardVerdict injection = verdict("block");
  injection.threat_type = "prompt_injection";
  auto merged = fold_verdict({"use sk-abcdefghijklmnopqrstuvwxyz now"}, true, injection, false);
  EXPECT_EQ(merged.verdict.threats, (std::vector<std::string>{"prompt_injection", "api_key_leak"}));
  EXPECT_EQ(merged.verdict.threat_type, "api_key_leak");
  EXPECT_EQ(merged.phrase, "an API key");
}

TEST(ProxyDecision, RedactedBodyAndEvents) {
  const std::string body = chat("card 4111 1111 1111 1111");
  auto prompt = assemble_prompt(body);
  ASSERT_TRUE(prompt);
  guard::GuardVerdict allow;
  allow.decision = "allow";
  allow.event_id = "e1";
  auto record = fold_verdict(prompt->findings, prompt->rewritable, allow, false);
  EXPECT_EQ(redacted_request_body(body, *prompt, record), chat("card •••• •••• •••• 1111"));

  // The Engine's own masked text is used for a single message.
  guard::GuardVerdict engine = allow;
  engine.decision = "redact";
  engine.redacted_messages = std::vector<std::string>{"card [CARD]"};
  auto engine_record = fold_verdict(prompt->findings, true, engine, false);
  EXPECT_EQ(redacted_request_body(body, *prompt, engine_record), chat("card [CARD]"));

  events::Event event = decision_event("api.openai.com", "/v1/chat/completions", record);
  EXPECT_EQ(event.decision, "redact");
  EXPECT_EQ(event.tier, "api");
  EXPECT_EQ(event.event_id, "e1");
  EXPECT_EQ(event.resolution, "engine");
  EXPECT_EQ(event.threat, "financial data");
  EXPECT_FALSE(event.local_score);

  events::Event held = hold_event("claude.ai", "/api/append_message");
  EXPECT_EQ(held.decision, "hold");
  EXPECT_EQ(held.resolution, "engine-unreachable");
  EXPECT_EQ(held.threat, "");
}

// The events of prompts the Engine did not judge: each says why, the fail-open fold is the
// one an allow gets, and a prompt whose scan signed the device out is recorded as not sent.
TEST(ProxyDecision, EventsOfVerdictsTheEngineDidNotGive) {
  const std::vector<std::string> card{"pay 4111 1111 1111 1111"};
  const std::vector<std::string> plain{"what is the capital of France"};
  auto unscanned_of = [](const DecisionRecord& r) {
    return decision_event("h", "/p", r).unscanned;
  };

  auto down =
      fold_verdict(card, true, guard::engine_unreachable_verdict("engine_unreachable"), false);
  EXPECT_EQ(down.decision, Decision::redact);
  EXPECT_EQ(decision_event("h", "/p", down).resolution, "engine");
  EXPECT_EQ(unscanned_of(down), std::vector<std::string>{"engine_unreachable"});

  guard::GuardVerdict unknown;
  unknown.decision = "quarantine";
  unknown.event_id = "ev";
  unknown.unscanned = {{-1, "engine_decision_unknown", "engine_decision_unknown"}};
  auto odd = fold_verdict(plain, true, unknown, false);
  EXPECT_EQ(odd.decision, Decision::allow);
  EXPECT_EQ(decision_event("h", "/p", odd).event_id, "ev");
  EXPECT_EQ(unscanned_of(odd), std::vector<std::string>{"engine_decision_unknown"});

  struct Case {
    std::vector<std::string> texts;
    bool rewritable;
    bool metadata_only;
    std::string threat;
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {plain, true, false, "", {}},
      {plain, true, true, "", {}},
      {card, true, false, "financial data", {"Financial Data"}},
      {card, false, true, "financial data", {"Financial Data"}},
  };
  for (const auto& c : cases) {
    auto signed_out =
        fold_verdict(c.texts, c.rewritable, guard::credential_rejected_verdict(), c.metadata_only);
    EXPECT_EQ(signed_out.decision, Decision::block) << c.texts[0];
    events::Event event = decision_event("h", "/p", signed_out);
    EXPECT_EQ(event.decision, "block");
    EXPECT_EQ(event.resolution, "engine");
    EXPECT_EQ(event.threat, c.threat) << c.texts[0];
    EXPECT_EQ(event.findings, c.findings) << c.texts[0];
    EXPECT_EQ(event.unscanned, std::vector<std::string>{"signed_out"});
  }

  // Under metadata_only the Engine's verdict is not used, but a refused credential is.
  guard::GuardVerdict withheld = withheld_verdict(guard::credential_rejected_verdict(), true);
  EXPECT_TRUE(withheld.credential_rejected);
  EXPECT_EQ(unscanned_of(fold_verdict(plain, true, withheld, true)),
            (std::vector<std::string>{"signed_out", "withheld_by_disclosure"}));
}

TEST(ProxyDecision, ExactReplies) {
  Response block = block_response();
  EXPECT_EQ(block.status, 403);
  EXPECT_EQ(block.body, R"({"error":"blocked by Quorvel Nimbrel"})");
  Response hold = hold_response();
  EXPECT_EQ(hold.status, 503);
  ASSERT_EQ(hold.headers.size(), 3u);
  EXPECT_EQ(hold.headers.fields()[1].name, "x-quorvel-hold");
  EXPECT_EQ(
      hold.body,
      std::string(
          R"({"type":"error","error":{"type":"engine_unreachable","code":"engine_unreachable","message":")") +
          std::string(kHoldMessage) + "\"}}");
  Response decode = decode_failure_response();
  EXPECT_EQ(decode.status, 502);
  EXPECT_TRUE(decode.headers.empty());
  EXPECT_EQ(decode.body.size(), 41u);
}

TEST(ProxyTriage, DriftIntervalAndWithheldVerdict) {
  struct Case {
    double rate;
    std::uint64_t every;
  } cases[] = {{0, 0},   {1, 1},  {0.1, 10},           {0.3, 3}, {0.4, 3}, {0.75, 1},
               {1.5, 0}, {-1, 0}, {1e-300, UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(drift_interval(c.rate), c.every) << c.rate;
  EXPECT_EQ(drift_interval(std::nan("")), 0u);

  guard::GuardVerdict engine;
  engine.decision = "block";
  engine.threat_type = "pii_leak";
  engine.event_id = "ev";
  engine.engine_unreachable = true;
  auto withheld = withheld_verdict(engine, true);
  EXPECT_EQ(withheld.decision, "allow");
  EXPECT_FALSE(withheld.threat_type);
  EXPECT_FALSE(withheld.engine_unreachable);
  EXPECT_EQ(withheld.event_id, "ev");
  ASSERT_EQ(withheld.unscanned.size(), 1u);
  EXPECT_EQ(withheld.unscanned[0].detail, "withheld_by_disclosure");
  EXPECT_TRUE(withheld_verdict(engine, false).unscanned.empty());
}

namespace {

// A request as the proxy core hands it to the hook, with a body read that succeeds or fails
// as the test says.
class FakeRequest final : public ProxyRequest {
 public:
  std::variant<std::string, BodyError> body_result;
  std::optional<std::uint64_t> length;

  std::string_view connect_host() const override { return "api.openai.com"; }
  std::uint16_t connect_port() const override { return 443; }
  bool is_tls() const override { return true; }
  bool has_body() const override { return true; }
  std::optional<std::uint64_t> content_length() const override { return length; }
  Awaitable<std::variant<std::string_view, BodyError>> read_body(std::size_t limit) override {
    if (auto* s = std::get_if<std::string>(&body_result)) {
      if (reads_like_core && s->size() > BudgetShare::kFreeBytes) {
        // As the core does once the body passes the free bytes: the room for what is known
        // of its length in one step, trimmed to the body it got at the end.
        std::size_t most = limit + 16 * 1024;
        if (length && *length < most) most = *length;
        if (!co_await share.cover(share.need({most, length.has_value()}))) {
          co_return BodyError::over_budget;
        }
        if (after_read_room) after_read_room();
        share.trim(share.need({s->size(), true}));
      }
      if (s->size() > limit) co_return BodyError::too_large;
      co_return std::string_view(*s);
    }
    co_return std::get<BodyError>(body_result);
  }
  const std::string* body() const override { return std::get_if<std::string>(&body_result); }
  BudgetShare& memory() override { return share; }
  bool mark_decided() override {
    decided = !refused;
    return decided;
  }

  BudgetShare share;
  bool decided = false;
  bool refused = false;  // the drain answered the request while the hook worked
  bool reads_like_core = false;
  std::function<void()> after_read_room;
};

std::vector<std::pair<std::string, std::string>> fields_of(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

// Runs the hook on `io`. The Engine client's thread posts the verdict into the loop and may
// still be inside that post when the hook has ended, so the loop must outlive the client,
// which ends with the handler's state: the test makes the loop before the handler.
Outcome run_hook(boost::asio::io_context& io, const ProxyHandler& handler, FakeRequest& request) {
  io.restart();
  auto future =
      boost::asio::co_spawn(io, handler.handle_proxied_request(request), boost::asio::use_future);
  io.run();
  return future.get();
}

// A fresh folder named `prefix` and this process's id, for one hook test's store and files.
std::filesystem::path fresh_hook_dir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A handler whose store is in `dir`, for one monitored host, with an Engine never reached.
void set_up_hook_handler(ProxyHandler& handler, const std::filesystem::path& dir) {
  handler.events = events::EventStore{dir / "events.db", 2000};
  handler.state = std::make_shared<HandlerState>(
      DisclosureClient{guard::EngineClient("http://127.0.0.1:9/api/v1", "k"), false});
  handler.monitored_hosts =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"api.openai.com"});
}

}  // namespace

// The hook's paths past the inspection limit and those that end before any Engine call: a
// declared length decides nothing, what goes on unscanned leaves an event that says why, a
// body with no room in the memory budget is refused, a client that went away, a corrupt
// coded body.
TEST(ProxyHandlerHook, LimitsBudgetClientGoneAndCorruptBodies) {
  boost::asio::io_context io;  // outlives the handler, see run_hook
  const auto dir = fresh_hook_dir("qvn-hook-");
  ProxyHandler handler;
  set_up_hook_handler(handler, dir);
  handler.unmonitored_override = std::vector<std::string>{};
  handler.body_cap = 1000;

  auto coded_request = [](std::string raw) {
    FakeRequest r;
    r.head.method = "POST";
    r.head.uri = "https://api.openai.com/v1/chat/completions";
    r.head.target = "/v1/chat/completions";
    r.head.headers.add("Host", "api.openai.com");
    r.head.headers.add("Content-Encoding", "gzip");
    r.head.headers.add("content-type", "application/json");
    r.head.headers.add("X-Last", "1");
    r.length = raw.size();
    r.body_result = std::move(raw);
    return r;
  };

  const events::EventStore& store = handler.events;
  auto rows = [&store] { return events::recent_events(store, std::nullopt, 10); };

  // Decoded past the limit: forwarded as received (the bytes the core read go on), coding
  // header in its place, and recorded as let through unscanned.
  {
    const std::string raw = gzip(chat(std::string(5000, 'a')));
    ASSERT_LT(raw.size(), 1000u);
    FakeRequest request = coded_request(raw);
    const auto received = fields_of(request.head.headers);
    Outcome outcome = run_hook(io, handler, request);
    auto* forward = std::get_if<Forward>(&outcome);
    ASSERT_NE(forward, nullptr);
    EXPECT_FALSE(forward->body);
    EXPECT_FALSE(forward->transform);
    ASSERT_NE(request.body(), nullptr);
    EXPECT_EQ(*request.body(), raw);
    EXPECT_EQ(fields_of(request.head.headers), received);
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].decision, "allow");
    EXPECT_EQ(stored[0].resolution, "local-allow");
    EXPECT_EQ(stored[0].host, "api.openai.com");
    EXPECT_EQ(stored[0].unscanned,
              std::vector<std::string>{"the request body is larger than the inspection limit "
                                       "once decoded"});
  }
  // Received past the limit: the bytes read go on unchanged, with an event that says why.
  {
    FakeRequest request = coded_request(std::string(1001, 'x'));
    request.head.headers.remove("Content-Encoding");
    Outcome outcome = run_hook(io, handler, request);
    auto* forward = std::get_if<Forward>(&outcome);
    ASSERT_NE(forward, nullptr);
    EXPECT_FALSE(forward->body);
    EXPECT_FALSE(forward->transform);
    auto stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].decision, "allow");
    EXPECT_EQ(stored[0].unscanned,
              std::vector<std::string>{"the request body is larger than the inspection limit"});
    EXPECT_TRUE(request.decided);
  }
  // Declared far past the limit, a small body: read and inspected, the card masked.
  for (bool coded : {false, true}) {
    const std::string prompt = chat("please charge 4111 1111 1111 1111 for the order");
    FakeRequest request = coded_request(coded ? gzip(prompt) : prompt);
    if (!coded) request.head.headers.remove("Content-Encoding");
    request.length = std::uint64_t(1) << 63;
    Outcome outcome = run_hook(io, handler, request);
    auto* forward = std::get_if<Forward>(&outcome);
    ASSERT_NE(forward, nullptr);
    ASSERT_TRUE(forward->body) << coded;
    EXPECT_EQ(forward->body->find("4111 1111 1111 1111"), std::string::npos) << *forward->body;
    EXPECT_NE(forward->body->find("1111 for the order"), std::string::npos) << *forward->body;
    EXPECT_EQ(rows().at(0).decision, "redact");
    EXPECT_TRUE(request.decided);  // a drain no longer answers for it
  }
  // A decode with no room in the budget in time: 503 with Retry-After, never forwarded.
  {
    ProxyHandler roomy = handler;
    roomy.body_cap = 8 << 20;
    FakeRequest request = coded_request(gzip(chat(std::string(2 << 20, 'a'))));
    auto budget = std::make_shared<MemoryBudget>(1 << 20, 0ms);
    ASSERT_TRUE(budget->try_take(800 << 10));  // other requests hold most of it
    request.share = BudgetShare(budget);
    Outcome outcome = run_hook(io, roomy, request);
    auto* answer = std::get_if<Answer>(&outcome);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->response.status, 503);
    EXPECT_EQ(answer->response.headers.get("Retry-After"), std::optional<std::string_view>("5"));
    EXPECT_EQ(budget->in_use(), (800u << 10) + request.share.held());
    EXPECT_FALSE(request.decided);
  }
  // Once decoded, a body keeps only the bytes read, the decoded body and the room inspection
  // needs beside it, not the most its decode could have needed.
  {
    ProxyHandler roomy = handler;
    roomy.body_cap = 8 << 20;
    const std::string text = chat(std::string(2 << 20, 'a'));
    const std::string coded = gzip(text);
    FakeRequest request = coded_request(coded);
    auto budget = std::make_shared<MemoryBudget>(64 << 20, 0ms);
    request.share = BudgetShare(budget);
    Outcome outcome = run_hook(io, roomy, request);
    ASSERT_TRUE(std::holds_alternative<Forward>(outcome));
    EXPECT_EQ(request.share.held(), coded.size() + 2 * text.size());
    EXPECT_EQ(budget->in_use(), request.share.held());
  }
  // Two chunked gzip prompts: the first took its room while it was read and another large
  // one waits in the queue for room. The first asks for nothing more to decode and inspect:
  // were it to wait for more while holding its room, behind the one waiting for that room,
  // both would sit until the wait ran out.
  {
    ProxyHandler roomy = handler;
    roomy.body_cap = 4 << 20;
    std::string random_text;
    std::uint32_t seed = 7;
    for (int i = 0; i < 600 * 1024; ++i) {
      seed = seed * 1103515245u + 12345u;
      random_text += "0123456789abcdef"[(seed >> 16) & 15];
    }
    const std::string text = chat(random_text);
    FakeRequest request = coded_request(gzip(text));
    ASSERT_GT(std::get<std::string>(request.body_result).size(), BudgetShare::kFreeBytes);
    request.length.reset();
    request.reads_like_core = true;
    auto budget = std::make_shared<MemoryBudget>(8 << 20, 300ms);
    request.share = BudgetShare(budget);
    // The other one waits on a loop that does not run meanwhile: it stays in the queue.
    boost::asio::io_context other;
    BudgetShare waiting(budget);
    bool granted = false;
    auto wait_for_room = [&]() -> Awaitable<void> { granted = co_await waiting.cover(5 << 20); };
    request.after_read_room = [&] {
      boost::asio::co_spawn(other, wait_for_room(), boost::asio::detached);
      other.run_for(20ms);
      EXPECT_EQ(budget->waiting(), 1u);
    };
    std::optional<Outcome> outcome = run_hook(io, roomy, request);
    ASSERT_TRUE(outcome);
    auto* forward = std::get_if<Forward>(&*outcome);
    ASSERT_NE(forward, nullptr) << std::get<Answer>(*outcome).response.status;
    ASSERT_TRUE(forward->body);
    EXPECT_EQ(*forward->body, text);
    // What it keeps now is what it needs: the other one got its room.
    EXPECT_EQ(request.share.held(),
              std::get<std::string>(request.body_result).size() + 2 * text.size());
    other.run_for(20ms);
    EXPECT_TRUE(granted);
  }
  // The client went away mid-body: nothing to forward (the core drops the exchange).
  {
    FakeRequest request = coded_request("");
    request.body_result = BodyError::client_gone;
    Outcome outcome = run_hook(io, handler, request);
    auto* forward = std::get_if<Forward>(&outcome);
    ASSERT_NE(forward, nullptr);
    EXPECT_FALSE(forward->body);
    EXPECT_FALSE(forward->transform);
  }
  // A zstd frame that asks for a 128 MiB window: refused as a body the decoder refuses (the
  // exact 502), before any window is made. Its decoders' memory is room of the budget: with
  // an 8 MiB window, the few bytes of a prompt need about 8.5 MiB, and find none in time
  // where other requests hold the budget; with room, the prompt goes on and what it keeps
  // past its decode is the body alone.
  {
    const std::string prompt = chat("please summarise the meeting notes for me");
    FakeRequest request = coded_request(zstd_frame(0x88, prompt));
    request.head.headers.set("Content-Encoding", "zstd");
    Outcome outcome = run_hook(io, handler, request);
    auto* answer = std::get_if<Answer>(&outcome);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->response.status, 502);
    EXPECT_EQ(answer->response.body, R"({"error":"could not decode request body"})");
    for (const bool held : {true, false}) {
      FakeRequest windowed = coded_request(zstd_frame(0x68, prompt));
      windowed.head.headers.set("Content-Encoding", "zstd");
      auto budget = std::make_shared<MemoryBudget>(16 << 20, 0ms);
      if (held) {
        ASSERT_TRUE(budget->try_take(8 << 20));
      }
      windowed.share = BudgetShare(budget);
      Outcome result = run_hook(io, handler, windowed);
      if (held) {
        ASSERT_TRUE(std::holds_alternative<Answer>(result));
        EXPECT_EQ(std::get<Answer>(result).response.status, 503);
        EXPECT_EQ(budget->in_use(), 8u << 20);
      } else {
        auto* forward = std::get_if<Forward>(&result);
        ASSERT_NE(forward, nullptr) << std::get<Answer>(result).response.status;
        ASSERT_TRUE(forward->body);
        EXPECT_EQ(*forward->body, prompt);
        EXPECT_EQ(windowed.share.held(), 0u);
      }
    }
  }
  // Corrupt gzip: the exact 502 reply.
  {
    std::string corrupt = gzip(chat("please summarise the meeting notes for me"));
    corrupt[corrupt.size() / 2] ^= 0x55;
    FakeRequest request = coded_request(corrupt);
    Outcome outcome = run_hook(io, handler, request);
    auto* answer = std::get_if<Answer>(&outcome);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->response.status, 502);
    EXPECT_TRUE(answer->response.headers.empty());
    EXPECT_EQ(answer->response.body, R"({"error":"could not decode request body"})");
  }
  // The drain answered the request 503 while the hook worked (a body past the limit, a prompt
  // whose verdict came): that answer is final, so nothing is recorded.
  for (const std::string& body : {std::string(1001, 'x'), chat("please summarise my notes")}) {
    FakeRequest request = coded_request(body);
    request.head.headers.remove("Content-Encoding");
    request.refused = true;
    (void)run_hook(io, handler, request);
    EXPECT_FALSE(request.decided);
  }
  EXPECT_EQ(rows().size(), 7u);  // nothing for the refused, the gone and the corrupt
  std::filesystem::remove_all(dir);
}

// A Content-Encoding that lists more than five codings (on one line or several) gets the
// exact decode-failure reply before any decoder is made or any room is taken, whether the
// body would be inspected or streamed on uninspected. A body streamed on decoded takes its
// decoders' room from the budget before they are made, and holds it with the exchange; with
// no room in time it is refused like an inspected body, never decoded uncounted.
TEST(ProxyHandlerHook, LongChainsAreRefusedAndStreamedDecodersTakeTheRoomTheirHeaderDeclares) {
  boost::asio::io_context io;  // outlives the handler, see run_hook
  const auto dir = fresh_hook_dir("qvn-chain-");
  ProxyHandler handler;
  set_up_hook_handler(handler, dir);
  handler.unmonitored_override = std::vector<std::string>{};

  auto request_of = [](std::string body, const char* target,
                       const std::vector<std::string>& codings) {
    FakeRequest r;
    r.head.method = "POST";
    r.head.uri = std::string("https://api.openai.com") + target;
    r.head.target = target;
    r.head.headers.add("Host", "api.openai.com");
    for (const auto& line : codings) r.head.headers.add("Content-Encoding", line);
    r.length = body.size();
    r.body_result = std::move(body);
    return r;
  };
  std::string gzip_list;
  std::string body = chat("please summarise the meeting notes for me");
  for (int i = 0; i < 1500; ++i) {
    gzip_list += i == 0 ? "gzip" : ", gzip";
    body = gzip(body);
  }
  struct Case {
    const char* what;
    const char* target;
    std::vector<std::string> codings;
  } cases[] = {
      {"1,500 gzip, inspected", "/v1/chat/completions", {gzip_list}},
      {"1,500 gzip, streamed on", "/v1/telemetry", {gzip_list}},
      {"three and three lines", "/v1/chat/completions", {"gzip, gzip, gzip", "gzip,gzip , gzip"}},
  };
  for (const auto& c : cases) {
    FakeRequest request = request_of(body, c.target, c.codings);
    auto budget = std::make_shared<MemoryBudget>(64 << 20, 0ms);
    request.share = BudgetShare(budget);
    Outcome outcome = run_hook(io, handler, request);
    auto* answer = std::get_if<Answer>(&outcome);
    ASSERT_NE(answer, nullptr) << c.what;
    EXPECT_EQ(answer->response.status, 502) << c.what;
    EXPECT_TRUE(answer->response.headers.empty()) << c.what;
    EXPECT_EQ(answer->response.body, R"({"error":"could not decode request body"})") << c.what;
    EXPECT_EQ(budget->in_use(), 0u) << c.what;
  }

  // Streamed on decoded: the hook takes no room. The transform tells the room of the window
  // its first header declares once that header is whole (the core takes it before the
  // decoders are made), far less than the most its coding allows for a small frame.
  const std::string prompt = chat("please summarise the meeting notes for me");
  const struct {
    Coding coding;
    std::string body;
  } streamed[] = {{Coding::zstd, zstd(prompt)}, {Coding::br, brotli(prompt, 5, 16)}};
  for (const auto& c : streamed) {
    FakeRequest request =
        request_of(c.body, "/v1/telemetry", {c.coding == Coding::zstd ? "zstd" : "br"});
    auto budget = std::make_shared<MemoryBudget>(16 << 20, 0ms);
    ASSERT_TRUE(budget->try_take(budget->large_room()));  // others hold the large share
    request.share = BudgetShare(budget);
    Outcome outcome = run_hook(io, handler, request);
    auto* forward = std::get_if<Forward>(&outcome);
    ASSERT_NE(forward, nullptr);
    ASSERT_TRUE(forward->transform);
    EXPECT_EQ(request.share.held(), 0u);
    auto& transform = *forward->transform;
    const std::size_t room = decoder_room({c.coding}, c.body);
    EXPECT_LT(room, decoder_room({c.coding}) / 2);
    if (c.coding == Coding::zstd) {
      EXPECT_EQ(transform.room_with(c.body.substr(0, 3)), 0u);  // the header is not whole
      auto nothing_yet = transform.update(c.body.substr(0, 3));
      ASSERT_TRUE(nothing_yet.ok());
      EXPECT_EQ(*nothing_yet, "");
      EXPECT_EQ(transform.room_with(c.body.substr(3)), room);
      auto decoded = transform.update(c.body.substr(3));
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(*decoded, prompt);
    } else {
      EXPECT_EQ(transform.room_with(c.body), room);
      auto decoded = transform.update(c.body);
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(*decoded, prompt);
    }
    EXPECT_EQ(transform.room_with(""), room);
    auto rest = transform.finish();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, "");
    rest = transform.more();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, "");
    // The body has ended: the decoders are freed, and hold no room.
    EXPECT_EQ(transform.room_with(""), 0u);
  }
  // A zstd body that ends inside its first header fails as a body cut short.
  auto cut = make_decoding_transform({Coding::zstd});
  ASSERT_TRUE(cut->update(zstd(prompt).substr(0, 3)).ok());
  EXPECT_FALSE(cut->finish().ok());
  EXPECT_TRUE(events::recent_events(handler.events, std::nullopt, 10).empty());
  std::filesystem::remove_all(dir);
}

namespace {

// Holds every thread of one lane of the blocking pool until released, so that a test can
// show which work does not wait behind that lane.
class LaneHeld {
 public:
  explicit LaneHeld(Lane lane) {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned threads = lane == Lane::regular ? std::max(4u, cores) : std::max(2u, cores / 2);
    for (unsigned i = 0; i < threads; ++i) {
      boost::asio::co_spawn(io_, hold(lane), boost::asio::detached);
    }
    runner_ = std::thread([this] { io_.run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ == threads; });
  }
  ~LaneHeld() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    runner_.join();
  }

 private:
  Awaitable<void> hold(Lane lane) {
    co_await offload(
        [this] {
          std::unique_lock lock(mutex_);
          ++started_;
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_; });
        },
        lane);
  }

  boost::asio::io_context io_;
  std::thread runner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned started_ = 0;
  bool released_ = false;
};

// Whether the hook completes within `within` while nothing else runs; completes it anyway
// (after the lane is released) when the caller runs `io` again.
bool hook_completes(boost::asio::io_context& io, std::future<Outcome>& done,
                    std::chrono::seconds within) {
  io.run_for(within);
  return done.wait_for(0s) == std::future_status::ready;
}

}  // namespace

// A coded body whose output can pass the small-body bound decodes on the large lane, even when
// it is only a few KiB; the small work of every prompt (the tools list read again) stays off
// that lane. Each side is shown with the other lane full.
TEST(ProxyHandlerHook, BombsAndSmallWorkOnTheirOwnLanes) {
  const auto dir = fresh_hook_dir("qvn-lanes-");
  ProxyHandler handler;
  set_up_hook_handler(handler, dir);
  handler.tools = std::make_shared<ToolsCache>(dir / "tools.json");
  handler.body_cap = 1 << 20;

  auto request_of = [](std::string body, const char* coding) {
    auto r = std::make_unique<FakeRequest>();
    r->head.method = "POST";
    r->head.uri = "https://api.openai.com/v1/chat/completions";
    r->head.target = "/v1/chat/completions";
    r->head.headers.add("Host", "api.openai.com");
    if (coding != nullptr) r->head.headers.add("Content-Encoding", coding);
    r->length = body.size();
    r->body_result = std::move(body);
    return r;
  };
  struct Case {
    const char* what;
    Lane held;
    std::string body;
    const char* coding;
  } cases[] = {
      {"stacked gzip bomb", Lane::regular, gzip(gzip(std::string(4 << 20, 'a'))), "gzip, gzip"},
      {"zstd bomb", Lane::regular, zstd(std::string(4 << 20, 'a')), "zstd"},
      {"small prompt", Lane::large, chat("what is the capital of France?"), nullptr},
  };
  for (auto& c : cases) {
    ASSERT_LT(c.body.size(), 64u * 1024) << c.what;
    // The tools list is read again on the regular lane: its own case is the small prompt's.
    handler.unmonitored_override.reset();
    if (c.held == Lane::regular) handler.unmonitored_override = std::vector<std::string>{};
    auto request = request_of(c.body, c.coding);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, handler.handle_proxied_request(*request),
                                      boost::asio::use_future);
    {
      LaneHeld held(c.held);
      EXPECT_TRUE(hook_completes(io, done, 20s)) << c.what << " waited behind the other lane";
    }
    io.restart();
    io.run();
    EXPECT_TRUE(std::holds_alternative<Forward>(done.get())) << c.what;
  }
  std::filesystem::remove_all(dir);
}
