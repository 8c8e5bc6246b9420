/*
 * Exposes the text of qvn::embedded::classifier_model as the builtin model document, as a view and
 * without copying its characters.
 */
#include <string_view>

#include "qvnimbrel/classify/model.hpp"

namespace qvn::embedded {
extern const std::string_view classifier_model;
}

namespace qvn::classify {

std::string_view builtin_model_document() {
  return qvn::embedded::classifier_model;
}

}  // namespace qvn::classify
