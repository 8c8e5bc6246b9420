// The demo's view of the events store.
#include "qvnimbrel/events/events_store.hpp"
#include "services.hpp"

namespace qvn::cli {

// recent_events is called with std::nullopt as its second argument, and the limit is cast to a
// signed 64-bit count.
std::vector<FeedEvent> recent_feed_events(const std::filesystem::path& db, std::size_t limit) {
  const qvn::events::EventStore store{db, 2000};
  std::vector<FeedEvent> out;
  for (auto& row :
       qvn::events::recent_events(store, std::nullopt, static_cast<std::int64_t>(limit))) {
    // Each row is moved field by field into a FeedEvent, and the order that recent_events returned
    // is kept.
    out.push_back(FeedEvent{row.id, std::move(row.host), std::move(row.app),
                            std::move(row.decision), std::move(row.threat), std::move(row.preview),
                            std::move(row.resolution), std::move(row.findings)});
  }
  return out;
}

}  // namespace qvn::cli
