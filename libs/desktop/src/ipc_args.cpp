/*
 * Checks the arguments of an IPC command against the command's argument specs and builds error
 * text that names the command, the argument and what was found. check_args walks command.args in
 * order and returns the first failure. Each reader looks the key up with json_member and checks
 * its JSON kind, and the update-mode reader also requires one of three fixed words.
 */
#include <array>

#include "qvnimbrel/desktop/ipc.hpp"

namespace qvn::desktop {

namespace {

constexpr std::array<std::string_view, 3> kUpdateModes = {"automatic", "notify", "off"};

// Names a JSON value's kind for error text; integer, unsigned and float values all read as "a
// number".
std::string_view kind_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "another value";
  }
}

// Example: invalid("save", "mode", "x") gives the text: invalid args `mode` for command `save`: x.
Error invalid(std::string_view command, std::string_view arg, std::string_view reason) {
  std::string text = "invalid args `";
  text += arg;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return Error(std::move(text));
}

Error missing(std::string_view command, std::string_view arg) {
  return invalid(command, arg, "missing required key " + std::string(arg));
}

Error wrong_kind(std::string_view command, std::string_view arg, std::string_view expected,
                 std::string_view found) {
  return invalid(command, arg,
                 "expected " + std::string(expected) + ", found " + std::string(found));
}

}  // namespace

Result<bool> read_bool_arg(std::string_view command, std::string_view arg, const Json& args) {
  const Json* value = json_member(args, arg);
  if (value == nullptr) return missing(command, arg);
  if (!value->is_boolean()) return wrong_kind(command, arg, "a boolean", kind_word(*value));
  return value->get<bool>();
}

Result<std::string> read_string_arg(std::string_view command, std::string_view arg,
                                    const Json& args) {
  const Json* value = json_member(args, arg);
  if (value == nullptr) return missing(command, arg);
  if (!value->is_string()) return wrong_kind(command, arg, "a string", kind_word(*value));
  return value->get<std::string>();
}

Result<std::string> read_update_mode_arg(std::string_view command, std::string_view arg,
                                         const Json& args) {
  constexpr std::string_view kExpected = R"(one of "automatic", "notify", "off")";
  const Json* value = json_member(args, arg);
  if (value == nullptr) return missing(command, arg);
  if (!value->is_string()) return wrong_kind(command, arg, kExpected, kind_word(*value));
  const auto& text = value->get_ref<const std::string&>();
  for (auto mode : kUpdateModes) {
    // Only exact, case-sensitive matches pass, so "Automatic" or an empty string fails as another
    // string.
    if (text == mode) return text;
  }
  return wrong_kind(command, arg, kExpected, "another string");
}

Result<void> check_args(const Command& command, const Json& args) {
  for (const auto& spec : command.args) {
    const Error* failure = nullptr;
    // Both results start as success values, and only the one for the spec's kind is assigned.
    // failure points into that result, which stays alive until the end of the iteration, where it
    // is copied out.
    Result<bool> as_bool = false;
    Result<std::string> as_text = std::string();
    switch (spec.kind) {
      case ArgKind::boolean:
        as_bool = read_bool_arg(command.name, spec.name, args);
        if (!as_bool.ok()) failure = &as_bool.error();
        break;
      case ArgKind::string:
        as_text = read_string_arg(command.name, spec.name, args);
        if (!as_text.ok()) failure = &as_text.error();
        break;
      case ArgKind::update_mode:
        as_text = read_update_mode_arg(command.name, spec.name, args);
        if (!as_text.ok()) failure = &as_text.error();
        break;
    }
    // Checking stops at the first failing spec, so later specs are not checked. Keys in args that
    // no spec names are never looked at.
    if (failure != nullptr) return *failure;
  }
  return ok();
}

}  // namespace qvn::desktop
