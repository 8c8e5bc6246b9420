/*
 * Builds the fixed ShellConfig from compiled-in identity constants. The version string is parsed
 * strictly, and a malformed one is fatal. The updater section gets the built-in feed URL and the
 * embedded public key, encoded in base64. It also runs a function on a new thread with a chosen
 * stack size and waits for it to finish.
 */
#include "qvnimbrel/desktop/shell_config.hpp"

#include <pthread.h>

#include <charconv>

#include "qvnimbrel/desktop/fatal.hpp"
#include "qvnimbrel/desktop/identity.hpp"

namespace qvn::embedded {
extern const std::string_view update_public_key;
}  // namespace qvn::embedded

namespace qvn::desktop {

namespace {

// Standard base64 with '=' padding. The tail is handled by how many bytes remain: "a" gives "YQ=="
// and "ab" gives "YWI=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves the exact output size: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

bool parse_part(std::string_view text, int& value) {
  // Rejects empty parts and leading zeros such as "01", but accepts "0" itself. Since only digits
  // pass the check below, signs never reach from_chars.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars fails with result_out_of_range when the part does not fit in an int.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || !parse_part(text.substr(0, first), version.major) ||
      !parse_part(text.substr(first + 1, second - first - 1), version.minor) ||
      !parse_part(text.substr(second + 1), version.patch)) {
    return Error("invalid version \"" + std::string(text) + "\"");
  }
  return version;
}

std::string_view builtin_update_feed_url() {
  return QVN_UPDATE_FEED_URL;
}

std::string_view builtin_update_pubkey_file() {
  return embedded::update_public_key;
}

std::string builtin_update_pubkey() {
  return base64(builtin_update_pubkey_file());
}

ShellConfig build_shell_config() {
  ShellConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  auto version = parse_semantic_version(kVersion);
  // A malformed built-in version ends the program here.
  if (!version) fatal(version.error().message);
  config.semantic_version = *version;
  config.identifier = kAppId;
  config.package_name = kPackageName;
  config.description =
      "The Quorvel Nimbrel desktop shell: tray icon, main window, login autostart and updater.";
  config.updater = Json::object();
  config.updater["endpoints"] = Json::array({std::string(builtin_update_feed_url())});
  config.updater["pubkey"] = builtin_update_pubkey();
  return config;
}

namespace {

struct ThreadCall {
  void (*body)(void*);
  void* argument;
};

void* thread_entry(void* raw) {
  auto* call = static_cast<ThreadCall*>(raw);
  call->body(call->argument);
  return nullptr;
}

}  // namespace

// Blocks until `body` returns on the new thread. `call` lives on this function's stack, which is
// valid because the thread is joined before returning. If setting the stack size fails, no thread
// is created and that error is returned.
Result<void> run_with_stack(std::size_t stack_bytes, void (*body)(void*), void* argument) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error::os(rc);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  ThreadCall call{body, argument};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error::os(rc);
  pthread_join(thread, nullptr);
  return ok();
}

}  // namespace qvn::desktop
