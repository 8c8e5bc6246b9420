// The console lines of one event in the demo's live feed.
#pragma once

#include <string>
#include <vector>

#include "services.hpp"

namespace qvn::cli {

std::vector<std::string> feed_lines(const FeedEvent& event);

}  // namespace qvn::cli
