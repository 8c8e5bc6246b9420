// The enrolment request: exchanges a token (the organisation's enrolment token or the
// browser's approval token) for this device's own key. POST {Engine URL}/enroll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qvn::fleet {

inline constexpr std::chrono::seconds kEnrolmentTimeout{20};
// Enrolment replies are small; a larger one is unreadable.
inline constexpr std::size_t kEnrolmentReplyCap = 1 << 20;

struct EnrolmentRequest {
  std::string base_url;  // the effective Engine URL
  std::chrono::nanoseconds timeout = kEnrolmentTimeout;
  std::string token;  // never logged, shown or put anywhere but the request body
  std::string device_name;
  std::string platform = "linux";
  std::optional<std::string> end_user;
};

struct EnrolmentResult {
  std::string api_key;
  std::string attribution_label;
  std::optional<std::string> account_email;
  std::optional<std::string> account_name;
  bool identity_verified = false;
};

struct EnrolmentError {
  enum class Kind { unreachable, unreadable, rejected };
  Kind kind = Kind::unreachable;
  std::string description;            // unreachable, unreadable
  std::uint16_t status = 0;           // rejected
  std::optional<std::string> detail;  // rejected
};

enum class EnrolmentWay { browser_approval, managed_token };

// The longest device key kept: far above any real one, and small enough to send in a header.
inline constexpr std::size_t kDeviceKeyLimit = 4096;

// A key that can be sent as X-API-Key: 1 to 4096 bytes, a valid header value. Any other
// would leave a device that looks connected but can make no call, not even the one that
// signs it out.
bool is_sendable_device_key(std::string_view key);

// trim_end('/')(base_url) + "/enroll"
std::string enrolment_url(std::string_view base_url);

// {"token","device_name","platform","end_user_id","coverage"}: the name and the end user
// cut to 255 code points, the end user null when absent.
std::string enrolment_body(const EnrolmentRequest& request);

// Reads a reply: non-2xx is rejected (with the detail when it counts), a 2xx body must
// be an object with a string "api_key" of 1 to 4096 bytes that is a valid header value;
// other keys are read leniently.
std::variant<EnrolmentResult, EnrolmentError> read_enrolment_reply(const EnrolmentRequest& request,
                                                                   long status,
                                                                   std::string_view body);

// The user-facing sentence for a failed enrolment, which depends on the way in.
std::string enrolment_error_text(const EnrolmentError& error, EnrolmentWay way);

// Sends the request (blocking) and reads the reply.
std::variant<EnrolmentResult, EnrolmentError> claim_device_key(const EnrolmentRequest& request);

}  // namespace qvn::fleet
