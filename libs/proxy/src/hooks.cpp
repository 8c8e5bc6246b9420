/*
 * Maps each BodyError to the short English text that is reported for it.
 */
#include "qvnimbrel/proxy/hooks.hpp"

namespace qvn::proxy {

std::string_view body_error_text(BodyError error) {
  switch (error) {
    case BodyError::too_large:
      return "request body too large";
    case BodyError::client_gone:
      return "the client went away";
    case BodyError::bad_framing:
      return "malformed request body framing";
    case BodyError::over_budget:
      return "no room for the request body in the body memory budget";
  }
  // Reached only for a value outside the four listed enumerators, such as one cast from an
  // integer.
  return "request body error";
}

}  // namespace qvn::proxy
