#include "qvnimbrel/desktop/app_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace qvn::desktop {
namespace {

// Sizes the buffer with BrotliEncoderMaxCompressedSize, the worst case for this input, then
// shrinks it to what the encoder wrote; a failed encode is only recorded as a test failure, and
// the buffer is still returned.
std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // In-out argument: it holds the buffer's capacity going in and the number of bytes written
  // coming out.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_DEFAULT_MODE, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class AppAssets : public ::testing::Test {
 protected:
  std::string page = "<!doctype html><title>Quorvel Nimbrel</title><div id=\"root\"></div>";
  // A long run of one byte, so that half its stream stops partway through the data.
  std::string script = std::string(100000, 'x') + "\n";
  std::string empty;
  std::string page_stream = compress(page);
  std::string script_stream = compress(script);
  // The stream of an empty input must decode to an empty asset, which is not the same as a missing
  // one.
  std::string empty_stream = compress(empty);
  std::string truncated_stream = script_stream.substr(0, script_stream.size() / 2);
  std::vector<AssetEntry> entries{
      {"/index.html", page_stream},
      {"/assets/index-abc.js", script_stream},
      {"/empty.json", empty_stream},
      {"/broken.css", truncated_stream},
  };
  std::vector<std::string_view> hashes{"'sha256-one'", "'sha256-two'"};
  AssetTable table{entries, hashes};
};

TEST_F(AppAssets, ThePolicyIsTheFixedTextWithTheScriptHashesAppended) {
  // With no hashes, the policy is exactly the fixed text.
  EXPECT_EQ(kContentSecurityPolicy.size(), 93u);
  EXPECT_EQ(content_security_policy({}), kContentSecurityPolicy);
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-one' 'sha256-two'");
}

TEST_F(AppAssets, LookupDecodesTheEntryOrGivesNothing) {
  EXPECT_EQ(lookup_asset(table, "/index.html"), page);
  EXPECT_EQ(lookup_asset(table, "/assets/index-abc.js"), script);
  EXPECT_EQ(lookup_asset(table, "/empty.json"), std::string());
  // Matching is exact and case-sensitive: no trailing slash, no missing leading slash, no
  // directory prefix. The truncated entry also misses.
  for (std::string_view path :
       {"/", "", "index.html", "/INDEX.html", "/index.html/", "/nope", "/assets/", "/broken.css"}) {
    EXPECT_EQ(lookup_asset(table, path), std::nullopt) << path;
  }
}

TEST_F(AppAssets, EveryResponseCarriesThePolicyAndATypeByExtension) {
  auto found = serve_asset(table, "/index.html");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, page);
  ASSERT_EQ(found.headers.size(), 2u);
  EXPECT_EQ(found.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(found.headers[0].second, content_security_policy(hashes));
  EXPECT_EQ(found.headers[1],
            (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  // A miss is a 404 with an empty body, and it still carries the policy as its first header.
  auto missing = serve_asset(table, "/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.headers[0].second, content_security_policy(hashes));

  // Only the last extension counts, and only the listed ones: .woff, a name with no dot, and even
  // "/js" all fall back to application/octet-stream.
  const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {"/a.html", "text/html; charset=utf-8"},
      {"/a.js", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.json", "application/json"},
      {"/a.woff2", "font/woff2"},
      {"/a.woff", "application/octet-stream"},
      {"/a", "application/octet-stream"},
      {"/js", "application/octet-stream"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(content_type_for(path), type) << path;
}

// Only scheme qv with host exactly "app" and no port gives a path; the query and fragment are
// dropped, and a bare host without "/" gives nothing.
TEST_F(AppAssets, OnlyAddressesOfTheAppHostHaveAPath) {
  EXPECT_EQ(app_path_of("qv://app/index.html"), "/index.html");
  EXPECT_EQ(app_path_of("qv://app/assets/x.js?v=1#top"), "/assets/x.js");
  EXPECT_EQ(app_path_of("qv://app/"), "/");
  EXPECT_EQ(app_path_of("qv://app/#x"), "/");
  for (std::string_view uri : {"qv://app", "qv://app.evil/index.html", "qv://other/index.html",
                               "qv://app:1/index.html", "http://app/index.html"}) {
    EXPECT_EQ(app_path_of(uri), std::nullopt) << uri;
  }
}

}  // namespace
}  // namespace qvn::desktop
