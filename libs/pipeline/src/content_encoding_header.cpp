// Reading a request's Content-Encoding header lines into the chain of codings to undo.
#include "decoding_chain.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/pipeline/body_decoding.hpp"

namespace qvn::pipeline {

Result<std::vector<Coding>> parse_content_codings(const proxy::Headers& headers) {
  std::vector<Coding> codings;
  for (std::string_view value : headers.get_all("Content-Encoding")) {
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view piece = text::trim(value.substr(0, comma));
      if (!piece.empty()) {
        const std::string name = text::ascii_lower(piece);
        if (name == "gzip") {
          codings.push_back(Coding::gzip);
        } else if (name == "deflate") {
          codings.push_back(Coding::deflate);
        } else if (name == "br") {
          codings.push_back(Coding::br);
        } else if (name == "zstd") {
          codings.push_back(Coding::zstd);
        } else if (name == "identity") {
          codings.push_back(Coding::identity);
        } else {
          return Error("unsupported content coding " + std::string(piece));
        }
        // Refused as soon as the lines list one coding too many: the rest is not read.
        if (auto refused = decoding::refused_chain(codings.size())) return *refused;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings;
}

}  // namespace qvn::pipeline
