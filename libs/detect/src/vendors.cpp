#include "qvnimbrel/detect/vendors.hpp"

#include <algorithm>

#include "builtin.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "record_reader.hpp"

namespace qvn::detect {
namespace {

Result<VendorIcon> read_icon(const RecordReader& reader, const Json& value,
                             const std::string& pointer) {
  auto fields = reader.fields(value, pointer, "VendorIcon", {{"color"}, {"letter"}});
  if (!fields.ok()) return fields.error();
  VendorIcon icon;
  auto color = RecordReader::string(*fields.value()[0]);
  if (!color.ok()) return color.error();
  auto letter = RecordReader::string(*fields.value()[1]);
  if (!letter.ok()) return letter.error();
  icon.color = std::move(color).value();
  icon.letter = std::move(letter).value();
  return icon;
}

Result<Vendor> read_vendor(const RecordReader& reader, const Json& value,
                           const std::string& pointer) {
  auto fields = reader.fields(value, pointer, "Vendor",
                              {{"label"}, {"host_substrings"}, {"hosts"}, {"icon", false}});
  if (!fields.ok()) return fields.error();
  const auto& f = fields.value();
  Vendor vendor;
  auto label = RecordReader::string(*f[0]);
  if (!label.ok()) return label.error();
  vendor.label = std::move(label).value();
  auto fragments = RecordReader::string_list(*f[1]);
  if (!fragments.ok()) return fragments.error();
  vendor.host_substrings = std::move(fragments).value();
  auto hosts = RecordReader::string_list(*f[2]);
  if (!hosts.ok()) return hosts.error();
  vendor.hosts = std::move(hosts).value();
  if (f[3] != nullptr && !f[3]->is_null()) {
    auto icon = read_icon(reader, *f[3], pointer + "/icon");
    if (!icon.ok()) return icon.error();
    vendor.icon = std::move(icon).value();
  }
  return vendor;
}

}  // namespace

Result<VendorsFile> parse_vendors_file(std::string_view json) {
  auto parsed = read_json(json);
  if (!parsed.ok()) return parsed.error();
  RecordReader reader(*parsed);
  auto fields = reader.fields(parsed->value, "", "VendorsFile", {{"vendors"}});
  if (!fields.ok()) return fields.error();
  const Json& list = *fields.value()[0];
  if (!list.is_array()) {
    return Error("invalid type: " + RecordReader::describe(list) + ", expected a sequence");
  }
  VendorsFile file;
  const std::string base = list.is_array() && parsed->value.is_object() ? "/vendors" : "/0";
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto vendor = read_vendor(reader, list[i], base + "/" + std::to_string(i));
    if (!vendor.ok()) return vendor.error();
    file.vendors.push_back(std::move(vendor).value());
  }
  return file;
}

std::string_view builtin_vendors_json() {
  return embedded::detect_vendors_json;
}

const VendorsFile& builtin_vendors() {
  static const VendorsFile file = [] {
    auto parsed = parse_vendors_file(embedded::detect_vendors_json);
    if (!parsed.ok()) {
      stop_program("embedded vendors.json must be valid JSON matching VendorsFile: " +
                   parsed.error().message);
    }
    return std::move(parsed).value();
  }();
  return file;
}

std::optional<std::string_view> vendor_label_for_host(std::string_view host) {
  std::string lower = text::to_lower(host);
  if (lower.empty()) return std::nullopt;
  for (const Vendor& vendor : builtin_vendors().vendors) {
    for (const std::string& fragment : vendor.host_substrings) {
      if (lower.find(fragment) != std::string::npos) return std::string_view(vendor.label);
    }
  }
  return std::nullopt;
}

std::vector<std::string> vendor_hosts() {
  std::vector<std::string> hosts;
  for (const Vendor& vendor : builtin_vendors().vendors) {
    hosts.insert(hosts.end(), vendor.hosts.begin(), vendor.hosts.end());
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

}  // namespace qvn::detect
