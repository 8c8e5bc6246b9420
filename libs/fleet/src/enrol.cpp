/*
 * Builds the enrolment POST, sends it, and reads the reply into either a device key with account
 * details or an EnrolmentError, then words those errors for the user. claim_device_key drives the
 * flow: enrolment_url, enrolment_body, http::fetch, then read_enrolment_reply. Reading is lenient
 * where decode.cpp is strict: a member of the wrong type counts as absent. Only the device key is
 * required, and it must pass is_sendable_device_key.
 */
#include "qvnimbrel/fleet/enrol.hpp"

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/http/client.hpp"

namespace qvn::fleet {
namespace {

// The device name and end-user label are cut by take_chars to at most this many characters before
// sending.
constexpr std::size_t kNameLimit = 255;
// A detail longer than this is dropped entirely, not shortened, and the message falls back to its
// generic wording.
constexpr std::size_t kDetailLimit = 200;

// A member of the expected type, else nothing: a key of another type counts as absent.
std::optional<std::string> lenient_string(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Returns the trimmed "detail" text only when the body is a JSON object whose detail is a
// non-empty string of at most kDetailLimit characters; anything else gives nullopt.
std::optional<std::string> error_detail(std::string_view body) {
  auto parsed = read_json(text::utf8_lossy(body));
  if (!parsed.ok() || !parsed->value.is_object()) return std::nullopt;
  auto detail = lenient_string(parsed->value, "detail");
  if (!detail) return std::nullopt;
  std::string_view trimmed = text::trim(*detail);
  if (trimmed.empty() || text::count_chars(trimmed) > kDetailLimit) return std::nullopt;
  return std::string(trimmed);
}

EnrolmentError unreadable(std::string description) {
  return {EnrolmentError::Kind::unreadable, std::move(description), 0, std::nullopt};
}

}  // namespace

// A key must be non-empty, at most kDeviceKeyLimit long and valid as an HTTP header value; the
// same test gates keys from the server and keys at sign-out.
bool is_sendable_device_key(std::string_view key) {
  return !key.empty() && key.size() <= kDeviceKeyLimit && http::is_valid_header_value(key);
}

std::string enrolment_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/enroll";
}

std::string enrolment_body(const EnrolmentRequest& request) {
  Json body = Json::object();
  body["token"] = text::utf8_lossy(request.token);
  body["device_name"] = std::string(text::take_chars(request.device_name, kNameLimit));
  body["platform"] = request.platform;
  body["end_user_id"] = request.end_user
                            ? Json(std::string(text::take_chars(*request.end_user, kNameLimit)))
                            : Json(nullptr);
  body["coverage"] = "proxy";
  // Every text above is valid UTF-8 (the caller's texts are), so writing cannot fail.
  return write_json(body).value_or("{}");
}

std::variant<EnrolmentResult, EnrolmentError> read_enrolment_reply(const EnrolmentRequest& request,
                                                                   long status,
                                                                   std::string_view body) {
  // A non-2xx status becomes "rejected" with the status and any detail; its description stays
  // empty.
  if (status < 200 || status > 299) {
    return EnrolmentError{
        EnrolmentError::Kind::rejected, {}, static_cast<std::uint16_t>(status), error_detail(body)};
  }
  auto parsed = read_json(body);
  if (!parsed.ok()) return unreadable(parsed.error().message);
  const Json& reply = parsed->value;
  std::optional<std::string> api_key;
  if (reply.is_object()) api_key = lenient_string(reply, "api_key");
  // A missing, non-string or unsendable key makes the whole reply unreadable, even with a 2xx
  // status.
  if (!api_key || !is_sendable_device_key(*api_key)) {
    return unreadable("the server did not return a device key");
  }
  EnrolmentResult result;
  result.api_key = std::move(*api_key);
  const Json* verified = json_member(reply, "identity_verified");
  // Only a JSON true counts; a string "true" or a missing member leaves identity_verified false.
  result.identity_verified = verified != nullptr && verified->is_boolean() && verified->get<bool>();
  // The account email is kept only for a verified identity; the account name is kept either way.
  if (result.identity_verified) result.account_email = lenient_string(reply, "account_email");
  result.account_name = lenient_string(reply, "account_name");
  // Falls back from the server's end_user_label, to the request's end_user, to its device_name;
  // these come from the request itself, not the truncated text that was sent.
  result.attribution_label = lenient_string(reply, "end_user_label")
                                 .value_or(request.end_user.value_or(request.device_name));
  return result;
}

std::string enrolment_error_text(const EnrolmentError& error, EnrolmentWay way) {
  switch (error.kind) {
    case EnrolmentError::Kind::unreachable:
      return "could not reach the server: " + error.description;
    case EnrolmentError::Kind::unreadable:
      return "unreadable server response: " + error.description;
    case EnrolmentError::Kind::rejected:
      break;
  }
  // A 403 with browser approval shows the server's detail alone, or the expired-link text. Other
  // ways append the token hint to the detail or to a generic opening.
  if (error.status == 403) {
    if (way == EnrolmentWay::browser_approval) {
      return error.detail ? *error.detail
                          : "this enrollment link is invalid or has expired \u2014 start Connect "
                            "again";
    }
    return error.detail.value_or("this device could not be enrolled") +
           " \u2014 your organisation's enrolment token was not accepted; ask your IT "
           "administrator for a new one";
  }
  // Any other status, e.g. 404 with detail "gone", reads "enrollment failed (HTTP 404): gone".
  std::string text = "enrollment failed (HTTP " + std::to_string(error.status) + ")";
  if (error.detail) text += ": " + *error.detail;
  return text;
}

std::variant<EnrolmentResult, EnrolmentError> claim_device_key(const EnrolmentRequest& request) {
  http::Request post;
  post.method = http::Method::post;
  post.url = enrolment_url(request.base_url);
  post.headers = {{"Content-Type", "application/json"}};
  post.body = enrolment_body(request);
  // duration_cast to milliseconds truncates any finer part of the timeout.
  post.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
  post.reply_cap = kEnrolmentReplyCap;
  http::Outcome outcome = http::fetch(post);
  if (!outcome.ok()) {
    return EnrolmentError{EnrolmentError::Kind::unreachable, outcome.failure().sentence, 0, {}};
  }
  const http::Reply& reply = outcome.reply();
  const bool success = reply.status >= 200 && reply.status <= 299;
  // A 2xx reply must be read whole, since it carries the key; a cut-off one is unreadable, with
  // the transport's stated problem.
  if (success && reply.body_end != http::BodyEnd::complete) return unreadable(reply.problem);
  // An error body that could not be read whole counts as empty.
  std::string_view body;
  if (reply.body_end == http::BodyEnd::complete) body = reply.body;
  return read_enrolment_reply(request, reply.status, body);
}

}  // namespace qvn::fleet
