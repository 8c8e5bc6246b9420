// Small helpers over the JSON tree used by the walkers.
#pragma once

#include <string_view>

#include "qvnimbrel/base/json.hpp"

namespace qvn::detect {

// The member `key` of an object (nullptr when absent or when `value` is not an object).
inline Json* member(Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (auto& [k, v] : value.get_ref<Json::object_t&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

inline const std::string* string_member(Json& value, std::string_view key) {
  Json* m = member(value, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace qvn::detect
