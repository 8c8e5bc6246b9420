// The console lines of one event in the demo's live feed.
#pragma once

#include <string>
#include <vector>

#include "qvnimbrel/events/events_store.hpp"

namespace qvn::cli {

std::vector<std::string> feed_lines(const events::EventRow& event);

}  // namespace qvn::cli
