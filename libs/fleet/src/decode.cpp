/*
 * Turns JSON reply bodies into Identity and Device values, and turns an Identity back into a JSON
 * view. Each decoder parses with read_json and then runs check_members over the expected members
 * before any get<> call. Any duplicate, missing or wrongly typed member therefore fails the whole
 * decode with a message naming the field. The extraction steps that follow read only members
 * already known to hold the right type. identity_view writes absent optional texts as JSON null
 * and renames identity_verified to "linked".
 */
#include <initializer_list>

#include "qvnimbrel/fleet/device.hpp"

namespace qvn::fleet {
namespace {

// One expected member: its key, and whether a missing member is an error rather than simply left
// out.
struct Field {
  std::string_view key;
  bool required;
};

// Checks the members of `object` named in `fields` under `pointer` ("" or "/devices/0").
Result<void> check_members(const ParsedJson& parsed, const Json& object, std::string_view pointer,
                           std::initializer_list<Field> strings,
                           std::initializer_list<Field> booleans = {}) {
  if (!object.is_object()) return Error("expected an object");
  // Builds the member's JSON pointer, e.g. "/devices/0" plus "id" gives "/devices/0/id", so
  // duplicates are looked up in the parse record rather than in the object, which keeps only one
  // value per key.
  auto check = [&](const Field& field, bool boolean) -> Result<void> {
    std::string path(pointer);
    path += "/";
    path += field.key;
    if (parsed.is_duplicate(path)) return Error("duplicate field `" + std::string(field.key) + "`");
    const Json* value = json_member(object, field.key);
    // A null counts as absent only for optional fields; a required {"device_id": null} falls
    // through to the type check and reports "invalid type for `device_id`: expected a string", not
    // a missing field.
    if (value == nullptr || (value->is_null() && !field.required)) {
      if (field.required) return Error("missing field `" + std::string(field.key) + "`");
      return ok();
    }
    if (boolean ? !value->is_boolean() : !value->is_string()) {
      return Error("invalid type for `" + std::string(field.key) + "`: expected " +
                   (boolean ? "a boolean" : "a string"));
    }
    return ok();
  };
  // Strings are checked before booleans and the first failure returns, so the error names the
  // earliest bad field in list order.
  for (const Field& f : strings) {
    if (auto r = check(f, false); !r.ok()) return r;
  }
  for (const Field& f : booleans) {
    if (auto r = check(f, true); !r.ok()) return r;
  }
  return ok();
}

std::optional<std::string> optional_string(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Expects a single JSON object; device_id, organization_id and identity_verified are required, and
// the other texts may be absent or null.
Result<Identity> decode_identity(std::string_view body) {
  auto parsed = read_json(body);
  if (!parsed.ok()) return parsed.error();
  const Json& object = parsed->value;
  auto checked = check_members(*parsed, object, "",
                               {{"device_id", true},
                                {"device_name", false},
                                {"organization_id", true},
                                {"organization_name", false},
                                {"account_email", false},
                                {"account_name", false},
                                {"attribution_label", false}},
                               {{"identity_verified", true}});
  if (!checked.ok()) return checked.error();
  Identity identity;
  // The get<> calls on required members cannot meet a wrong type, because check_members has
  // already rejected such bodies.
  identity.device_id = object["device_id"].get<std::string>();
  // Optional members passed check_members as a string, a null or absent, so a null here becomes
  // nullopt.
  identity.device_name = optional_string(object, "device_name");
  identity.organization_id = object["organization_id"].get<std::string>();
  identity.organization_name = optional_string(object, "organization_name");
  identity.identity_verified = object["identity_verified"].get<bool>();
  identity.account_email = optional_string(object, "account_email");
  identity.account_name = optional_string(object, "account_name");
  identity.attribution_label = optional_string(object, "attribution_label");
  return identity;
}

Result<std::vector<Device>> decode_device_list(std::string_view body) {
  auto parsed = read_json(body);
  if (!parsed.ok()) return parsed.error();
  const Json& object = parsed->value;
  if (!object.is_object()) return Error("expected an object");
  if (parsed->is_duplicate("/devices")) return Error("duplicate field `devices`");
  std::vector<Device> devices;
  const Json* list = json_member(object, "devices");
  // A body with no "devices" member is an empty list, not an error; a "devices" member that is not
  // an array is an error.
  if (list == nullptr) return devices;
  if (!list->is_array()) return Error("invalid type for `devices`: expected an array");
  // Each entry is checked under its own pointer, and the first bad entry fails the whole list, so
  // no partial list is ever returned.
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    auto checked = check_members(*parsed, entry, "/devices/" + std::to_string(i),
                                 {{"id", true},
                                  {"name", false},
                                  {"platform", false},
                                  {"end_user_id", false},
                                  {"last_seen_at", false}});
    if (!checked.ok()) return checked.error();
    devices.push_back(Device{entry["id"].get<std::string>(), optional_string(entry, "name"),
                             optional_string(entry, "platform"),
                             optional_string(entry, "end_user_id"),
                             optional_string(entry, "last_seen_at")});
  }
  return devices;
}

// Every key is always written, with optional values as null when absent, so readers of the view
// see a fixed shape.
Json identity_view(const Identity& identity) {
  Json view = Json::object();
  view["device_id"] = identity.device_id;
  view["device_name"] = optional_json(identity.device_name);
  view["organization_id"] = identity.organization_id;
  view["organization_name"] = optional_json(identity.organization_name);
  view["linked"] = identity.identity_verified;
  view["account_email"] = optional_json(identity.account_email);
  view["account_name"] = optional_json(identity.account_name);
  view["attribution_label"] = optional_json(identity.attribution_label);
  return view;
}

}  // namespace qvn::fleet
