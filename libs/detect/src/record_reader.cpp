/*
 * Checks parsed JSON against record shapes and builds the error texts. describe names a value for
 * "invalid type" errors. string and string_list check types, and string_list stops at the first
 * bad element. fields accepts an array with exactly one element per field, mapped by position, or
 * an object whose named fields are looked up. A repeated object field is found through the parsed
 * document's duplicate record at pointer + "/" + name.
 */
#include "record_reader.hpp"

namespace qvn::detect {

std::string RecordReader::describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // Example: 5 gives "integer `5`". If writing fails, value_or leaves the backticks empty. A
      // string is shown with its JSON quotes and escapes.
      return "integer `" + write_json(value).value_or("") + "`";
    case Json::value_t::number_float:
      return "floating point `" + write_json(value).value_or("") + "`";
    case Json::value_t::string:
      return "string " + write_json(value).value_or("\"\"");
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> RecordReader::string(const Json& value) {
  if (!value.is_string()) return Error("invalid type: " + describe(value) + ", expected a string");
  return value.get<std::string>();
}

Result<std::vector<std::string>> RecordReader::string_list(const Json& value) {
  if (!value.is_array()) {
    return Error("invalid type: " + describe(value) + ", expected a sequence");
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto s = string(element);
    if (!s.ok()) return s.error();
    out.push_back(std::move(s).value());
  }
  return out;
}

Result<std::vector<const Json*>> RecordReader::fields(
    const Json& value, const std::string& pointer, std::string_view record,
    std::initializer_list<FieldSpec> fields) const {
  std::vector<const Json*> out(fields.size(), nullptr);
  const std::string with_count = "struct " + std::string(record) + " with " +
                                 std::to_string(fields.size()) +
                                 (fields.size() == 1 ? " element" : " elements");
  // With two fields, [1] fails with "invalid length 1, expected struct R with 2 elements" and
  // [1,2,3] fails with "invalid length 3, expected fewer elements in array". Duplicate checks do
  // not apply to this array form.
  if (value.is_array()) {
    if (value.size() < fields.size()) {
      return Error("invalid length " + std::to_string(value.size()) + ", expected " + with_count);
    }
    if (value.size() > fields.size()) {
      return Error("invalid length " + std::to_string(value.size()) +
                   ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) {
    return Error("invalid type: " + describe(value) + ", expected struct " + std::string(record));
  }
  std::size_t i = 0;
  // `i` follows each field's position in `fields`, so `out` keeps field order. Object keys that
  // match no field are ignored.
  for (const FieldSpec& field : fields) {
    if (const Json* v = json_member(value, field.name)) {
      // The duplicate check runs only for fields that are present, and it reports the first such
      // field in `fields` order.
      if (doc_.is_duplicate(pointer + "/" + std::string(field.name))) {
        return Error("duplicate field `" + std::string(field.name) + "`");
      }
      out[i] = v;
    } else if (field.required) {
      return Error("missing field `" + std::string(field.name) + "`");
    }
    ++i;
  }
  return out;
}

}  // namespace qvn::detect
