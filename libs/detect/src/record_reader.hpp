// Maps parsed JSON onto fixed records with the rules and error texts of a derive-style
// record reader: required fields ("missing field `x`"), repeated keys ("duplicate field
// `x`"), unknown keys skipped, and records also accepted as arrays of their fields.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/result.hpp"

namespace qvn::detect {

struct FieldSpec {
  std::string_view name;
  bool required = true;
};

class RecordReader {
 public:
  explicit RecordReader(const ParsedJson& doc) : doc_(doc) {}

  // The field values of the record `value` (at JSON pointer `pointer`), in the order of
  // `fields`; nullptr for an absent optional field.
  Result<std::vector<const Json*>> fields(const Json& value, const std::string& pointer,
                                          std::string_view record,
                                          std::initializer_list<FieldSpec> fields) const;

  static Result<std::string> string(const Json& value);
  static Result<std::vector<std::string>> string_list(const Json& value);
  // "integer `5`", "null", "map", ... as the reader's "invalid type" texts name them.
  static std::string describe(const Json& value);

 private:
  const ParsedJson& doc_;
};

}  // namespace qvn::detect
