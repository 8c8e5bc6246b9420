// qvshell-make-assets INPUT-DIR OUTPUT.cpp
//
// Turns the front end's built directory into the source of the shell's asset table: every
// regular file under INPUT-DIR by its absolute path ("/index.html", "/assets/…"), its bytes
// as one brotli stream, and the policy hash ('sha256-<base64>') of each module script that
// index.html loads, in document order. Fails when index.html is missing, holds an inline
// <script> (the content security policy would block it) or loads a module script that is
// not among the files. OUTPUT.cpp is rewritten only when its text changes, so an unchanged
// front end rebuilds nothing.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string message;
};

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure{"brotli could not compress a file"};
  }
  out.resize(size);
  return out;
}

std::string policy_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

struct ScriptTag {
  std::map<std::string, std::string> attributes;  // names lower-cased
};

// The <script> tags of an HTML text, in document order (comments skipped).
std::vector<ScriptTag> script_tags(const std::string& html) {
  const std::string folded = lower(html);
  std::vector<ScriptTag> tags;
  std::size_t pos = 0;
  while (pos < folded.size()) {
    if (folded.compare(pos, 4, "<!--") == 0) {
      auto end = folded.find("-->", pos + 4);
      pos = end == std::string::npos ? folded.size() : end + 3;
      continue;
    }
    if (folded.compare(pos, 7, "<script") != 0 ||
        (pos + 7 < folded.size() && !is_space(folded[pos + 7]) && folded[pos + 7] != '>' &&
         folded[pos + 7] != '/')) {
      ++pos;
      continue;
    }
    ScriptTag tag;
    std::size_t i = pos + 7;
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      std::size_t name_start = i;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
             html[i] != '/') {
        ++i;
      }
      std::string name = folded.substr(name_start, i - name_start);
      std::string value;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && html[i] == '=') {
        ++i;
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          char quote = html[i++];
          std::size_t value_start = i;
          while (i < html.size() && html[i] != quote) ++i;
          value = html.substr(value_start, i - value_start);
          if (i < html.size()) ++i;
        } else {
          std::size_t value_start = i;
          while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
          value = html.substr(value_start, i - value_start);
        }
      }
      tag.attributes.emplace(std::move(name), std::move(value));
    }
    tags.push_back(std::move(tag));
    auto close = folded.find("</script", i);
    pos = close == std::string::npos ? folded.size() : close + 8;
  }
  return tags;
}

// An address of the entry page as a path of the table: "./a.js", "a.js" and "/a.js" are
// all "/a.js" under qv://app/.
std::string table_path_of(std::string src) {
  src = src.substr(0, src.find_first_of("?#"));
  if (src.starts_with("./")) src.erase(0, 1);
  if (src.empty() || src.front() != '/') src.insert(src.begin(), '/');
  return src;
}

std::string cpp_literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\%03o", c);
    out += escaped;
    if (++column == 40) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  out += "\"";
  return out;
}

std::string generate(const fs::path& input) {
  std::map<std::string, std::string> files;  // table path -> bytes, sorted by path
  for (const auto& entry : fs::recursive_directory_iterator(input)) {
    if (!entry.is_regular_file()) continue;
    std::string path(1, '/');
    path += fs::relative(entry.path(), input).generic_string();
    files.emplace(path, read_whole(entry.path()));
  }
  auto index = files.find("/index.html");
  if (index == files.end()) throw Failure{"no index.html in " + input.string()};

  std::vector<std::string> hashes;
  for (const auto& tag : script_tags(index->second)) {
    auto src = tag.attributes.find("src");
    if (src == tag.attributes.end()) {
      throw Failure{
          "index.html holds an inline <script>, which the content security policy "
          "blocks; load the code from a file instead"};
    }
    auto type = tag.attributes.find("type");
    if (type == tag.attributes.end() || lower(type->second) != "module") continue;
    auto script = files.find(table_path_of(src->second));
    if (script == files.end()) {
      throw Failure{"index.html loads the module script " + src->second +
                    ", which is not among the front end's files"};
    }
    hashes.push_back(policy_hash(script->second));
  }

  std::ostringstream out;
  out << "// Generated by qvshell-make-assets from the front end's built files. Do not edit.\n"
      << "#include \"embedded_assets.hpp\"\n\n"
      << "#include <array>\n\n"
      << "namespace qvn::shell {\n\n"
      << "namespace {\n\n";
  std::size_t n = 0;
  for (const auto& [path, bytes] : files) {
    std::string stream = compress(bytes);
    out << "// " << path << ": " << bytes.size() << " bytes, " << stream.size()
        << " stored\nconstexpr char kFile" << n++ << "[] =\n    " << cpp_literal(stream) << ";\n\n";
  }
  out << "}  // namespace\n\n"
      << "const desktop::AssetTable& embedded_assets() {\n"
      << "  static const std::array<desktop::AssetEntry, " << files.size() << "> kEntries = {{\n";
  n = 0;
  for (const auto& [path, bytes] : files) {
    out << "      {\"" << path << "\", {kFile" << n << ", sizeof kFile" << n << " - 1}},\n";
    ++n;
  }
  out << "  }};\n"
      << "  static const std::array<std::string_view, " << hashes.size() << "> kHashes = {{\n";
  for (const auto& hash : hashes) out << "      \"" << hash << "\",\n";
  out << "  }};\n"
      << "  static const desktop::AssetTable kTable{kEntries, kHashes};\n"
      << "  return kTable;\n"
      << "}\n\n"
      << "}  // namespace qvn::shell\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qvshell-make-assets INPUT-DIR OUTPUT.cpp\n";
    return 2;
  }
  try {
    const std::string text = generate(argv[1]);
    const fs::path output = argv[2];
    std::error_code ignored;
    if (fs::exists(output, ignored) && read_whole(output) == text) return 0;
    const fs::path temporary = output.string() + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) throw Failure{"cannot write " + temporary.string()};
    }
    fs::rename(temporary, output);
    return 0;
  } catch (const Failure& failure) {
    std::cerr << "qvshell-make-assets: " << failure.message << "\n";
    return 1;
  } catch (const fs::filesystem_error& error) {
    std::cerr << "qvshell-make-assets: " << error.what() << "\n";
    return 1;
  }
}
