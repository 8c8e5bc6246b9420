// How much page content a PDF makes its reader decode, estimated from the file's bytes
// without the PDF reader, so that extraction can stop before pages that would pass a work
// budget. Text extraction costs time in proportion to the decoded content it interprets,
// and pages may share one stream or list one stream many times, so a small file can hold
// gigabytes of content.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qvn::filetext {

// The decoded size of the content of each page-like object of `pdf` (an object with a
// /Contents that refers to streams), largest first, each at most `limit`: the streams a
// page lists, each counted as often as it is listed. FlateDecode chains are inflated
// (counting only, at most `limit` bytes each); a stream under other filters counts four
// times its raw size. Object streams are looked into. The order of the pages in the
// document is not known here, so a caller charges the largest first.
std::vector<std::uint64_t> page_content_sizes(std::string_view pdf, std::uint64_t limit);

}  // namespace qvn::filetext
