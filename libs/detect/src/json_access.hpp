// Small helpers over the JSON tree used by the walkers. A body is read with every copy of a
// repeated key kept (kBodyReading), so an object may hold a key more than once: readers
// elsewhere differ on which copy they keep, and the walk looks at every copy.
#pragma once

#include <initializer_list>
#include <string_view>

#include "qvnimbrel/base/json.hpp"

namespace qvn::detect {

// Calls `visit` with every member named `key` of an object, in order (nothing when `value`
// is not an object). `visit` may change the members' values, not the object's members.
template <class Visit>
void for_each_member(Json& value, std::string_view key, Visit&& visit) {
  if (!value.is_object()) return;
  for (auto& [k, v] : value.get_ref<Json::object_t&>()) {
    if (k == key) visit(v);
  }
}

// Calls `visit` with every member whose key is one of `spellings`, in the object's order:
// vendors read each spelling of a key (camel case, snake case) as that key, so every member
// so spelled is a copy of it.
template <class Visit>
void for_each_spelling(Json& value, std::initializer_list<std::string_view> spellings,
                       Visit&& visit) {
  if (!value.is_object()) return;
  for (auto& [k, v] : value.get_ref<Json::object_t&>()) {
    for (std::string_view spelling : spellings) {
      if (k == spelling) {
        visit(v);
        break;
      }
    }
  }
}

// The last member named `key` (nullptr when absent or when `value` is not an object): the
// copy that the tree held before every copy was kept.
inline Json* last_member(Json& value, std::string_view key) {
  Json* found = nullptr;
  for_each_member(value, key, [&](Json& v) { found = &v; });
  return found;
}

// The string held by the last member named `key`, or nullptr.
inline const std::string* last_string_member(Json& value, std::string_view key) {
  Json* m = last_member(value, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Whether some member named `key` holds a string for which `test` is true.
template <class Test>
bool any_string_member(Json& value, std::string_view key, Test&& test) {
  bool any = false;
  for_each_member(value, key, [&](Json& v) {
    if (!any && v.is_string() && test(v.get_ref<const std::string&>())) any = true;
  });
  return any;
}

}  // namespace qvn::detect
