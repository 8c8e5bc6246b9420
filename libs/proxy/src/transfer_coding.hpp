// The transfer codings of a message head, requests and responses alike. Included only by the
// session sources, which already carry Beast's HTTP headers.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <string_view>

#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/proxy/http_model.hpp"

namespace qvn::proxy {

// Whether the transfer codings, over all the Transfer-Encoding fields of a head, are anything
// but the one "chunked" this proxy implements ("gzip, chunked", "chunked, chunked", "gzip").
// Beast's parser only removes the chunked framing, so any other coding would pass on unnoticed
// as if it were the content: its bytes unscanned on the way up, a corrupted body on the way
// back.
inline bool has_unimplemented_transfer_coding(const boost::beast::http::fields& in) {
  std::size_t codings = 0;
  for (const auto& field : in) {
    if (field.name() != boost::beast::http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      item = text::trim(item);
      if (item.empty()) continue;
      if (!iequals_ascii(item, "chunked") || ++codings > 1) return true;
    }
  }
  return false;
}

}  // namespace qvn::proxy
