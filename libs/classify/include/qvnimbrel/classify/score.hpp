// Scoring a prompt with the on-device classifier.
#pragma once

#include <string_view>

#include "qvnimbrel/classify/features.hpp"
#include "qvnimbrel/classify/model.hpp"

namespace qvn::classify {

// The linear sum z of the model for `text`: bias, plus the hashed features weighted by
// the sparse weights, plus the standardised engineered features weighted by the dense
// weights. Pure; safe to call from any number of threads on one shared model.
double classifier_z(const Classifier& model, std::string_view text);

// The probability that the prompt is high-risk: 1 / (1 + e^-z). Pure; cannot fail.
double classifier_score(const Classifier& model, std::string_view text);

// The dense part of z alone (the standardised engineered features times their weights).
double dense_term(const Classifier& model, const EngineeredFeatures& features);

}  // namespace qvn::classify
