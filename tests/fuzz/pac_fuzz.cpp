// Fuzzes the PAC server's request router with the bytes of one read. The reply is always
// a whole HTTP/1.1 reply: this user's script, the direct-only script or 404.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qvnimbrel/pipeline/pac.hpp"

namespace {

using namespace qvn::pipeline;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "pac_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = pac_path(1000);
  static const std::string script = build_pac_script(ServerPorts{1000, 23000, 23001, 23002},
                                                     {"api.example.test", "chat.example.test"});
  static const std::string own = pac_script_reply(script);
  static const std::string direct = pac_script_reply(direct_only_pac_script());

  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::string reply = pac_reply_for(request, script, path);
  if (reply != own && reply != direct && reply != kPacNotFoundReply)
    fail("unexpected reply", request);
  if (reply == own && request.find(path) == std::string_view::npos) {
    fail("own script served for another path", request);
  }
  return 0;
}
