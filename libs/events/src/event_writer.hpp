// The process's one writer connection to the events store.
#pragma once

#include <string>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/events/events_store.hpp"

namespace qvn::events::detail {

// An event as it is stored: the lists as their stored text, the preview cut, the time set.
struct StoredEvent {
  explicit StoredEvent(const Event& e) : event(e) {}
  const Event& event;
  std::string findings;
  std::string unscanned;
  std::string preview;
  double ts = 0.0;
};

// Inserts the row and prunes to `store.keep` on the process's long-lived writer
// connection, opening it (again) when it is not open, belongs to another path, or the
// file at the path is no longer the one it has open. Inserts are serialised.
Result<void> write_event(const EventStore& store, const StoredEvent& stored);

// Opens the writer connection for `store` now, so that it holds its descriptors before
// anything else can take them.
Result<void> open_writer(const EventStore& store);

}  // namespace qvn::events::detail
