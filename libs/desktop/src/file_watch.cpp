#include "qvnimbrel/desktop/file_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvnimbrel/base/log.hpp"

namespace qvn::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "qvnimbrel_shell::watch";

// How many quiet waits a burst of events may extend: at most 10 x 200 ms by default.
constexpr int kSettleRounds = 10;

// Writes in place (a database), replacements by rename (settings files), creation and
// removal, and permission changes; and the watched folder itself going away.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// What an event on a watched folder names: nothing of ours, a folder on the way to a watched
// file, or a watched file (a database's journal or write-ahead log, "cert9.db-journal",
// counts as the database).
enum class Named { nothing, way, file };

Named named(std::string_view event, const std::map<std::string, bool>& wanted) {
  Named found = Named::nothing;
  for (const auto& [name, is_file] : wanted) {
    const bool same = event == name;
    const bool companion = is_file && event.size() > name.size() && event.starts_with(name) &&
                           event[name.size()] == '-';
    if (!same && !companion) continue;
    if (is_file) return Named::file;
    found = Named::way;
  }
  return found;
}

}  // namespace

FileWatch::FileWatch(Files files, std::chrono::milliseconds quiet)
    : files_(std::move(files)), quiet_(quiet) {}

bool FileWatch::arm() {
  names_.clear();
  present_.clear();
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid()) {
    const int err = errno;
    if (!told_) {
      log::warn(kLog, "cannot watch the desktop settings for changes",
                {{"error", std::string(std::strerror(err))}});
    }
    told_ = true;
    return false;
  }
  for (const fs::path& file : files_()) {
    if (!file.is_absolute() || !file.has_filename()) continue;
    std::error_code ec;
    if (fs::exists(file, ec)) present_.insert(file);
    fs::path folder = file.parent_path();
    std::string name = file.filename().string();
    bool is_file = true;
    for (;;) {
      const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
      if (wd >= 0) {
        auto [at, added] = names_[wd].emplace(name, is_file);
        if (!added) at->second = at->second || is_file;
        break;
      }
      const int err = errno;
      if ((err != ENOENT && err != ENOTDIR) || folder == folder.root_path()) {
        if (!told_) {
          log::warn(kLog, "cannot watch a folder for changes",
                    {{"path", folder.string()}, {"error", std::string(std::strerror(err))}});
        }
        told_ = true;
        fd_.reset();
        names_.clear();
        return false;
      }
      // Not there yet: watch the folder above for the one that leads to the file.
      name = folder.filename().string();
      folder = folder.parent_path();
      is_file = false;
    }
  }
  return true;
}

WatchNews FileWatch::poll() {
  if (!armed_) {
    // The first ask sets the watch up; after a failure, each ask tries again (the folder
    // that could not be watched may have become readable). Nothing is known of the time
    // before.
    armed_ = arm();
    return armed_ ? WatchNews::changed : WatchNews::unwatched;
  }
  bool changed = false;
  bool moved = false;  // a folder on the way came or went: the watch must move
  drain(changed, moved);
  if (!changed && !moved) return WatchNews::unchanged;
  // A tool's write is a burst of events (a database's pages and journal, a settings file
  // written then renamed): let it end, so that one check reads what it left and the events
  // it still makes do not bring a second one.
  for (int i = 0; i < kSettleRounds; ++i) {
    pollfd ready{fd_.get(), POLLIN, 0};
    const int waited = ::poll(&ready, 1, static_cast<int>(quiet_.count()));
    if (waited < 0 && errno == EINTR) continue;
    if (waited <= 0) break;  // quiet
    drain(changed, moved);
  }
  const std::set<fs::path> before = std::move(present_);
  armed_ = arm();
  // Moved only: news when a file came or went with its folder (it may have been made before
  // the watch reached its folder).
  if (changed || !armed_ || present_ != before) return WatchNews::changed;
  return WatchNews::unchanged;
}

void FileWatch::drain(bool& changed, bool& moved) {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: read it all
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        changed = true;
        continue;
      }
      auto watched = names_.find(event->wd);
      if (watched == names_.end()) continue;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        moved = true;
      } else if (event->len > 0) {
        switch (named(event->name, watched->second)) {
          case Named::file:
            changed = true;
            break;
          case Named::way:
            moved = true;
            break;
          case Named::nothing:
            break;
        }
      }
    }
  }
}

}  // namespace qvn::desktop
