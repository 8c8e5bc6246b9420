// The vendor table: the AI tools the product watches (built-in vendors.json).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/result.hpp"

namespace qvn::detect {

struct VendorIcon {
  std::string color;   // CSS colour (hex or linear-gradient)
  std::string letter;  // one character
  bool operator==(const VendorIcon&) const = default;
};

struct Vendor {
  std::string label;
  std::vector<std::string> host_substrings;  // lower-case fragments, in labelling order
  std::vector<std::string> hosts;
  std::optional<VendorIcon> icon;
  bool operator==(const Vendor&) const = default;
};

struct VendorsFile {
  std::vector<Vendor> vendors;  // in labelling priority
};

// Reads a vendors document; errors carry the record reader's text
// ("missing field `label`", "duplicate field `hosts`", ...).
Result<VendorsFile> parse_vendors_file(std::string_view json);

// The built-in document as compiled in (the shell's front end reads the same text).
std::string_view builtin_vendors_json();
// The parsed built-in table; parsed once on first use, a broken table stops the program.
const VendorsFile& builtin_vendors();

// The label of the first row with a fragment in the lower-cased host; nothing for an
// empty host or no match.
std::optional<std::string_view> vendor_label_for_host(std::string_view host);

// Every host of every row, sorted by bytes, duplicates removed (built anew on each call).
std::vector<std::string> vendor_hosts();

}  // namespace qvn::detect
