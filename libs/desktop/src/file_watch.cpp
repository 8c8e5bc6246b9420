#include "qvnimbrel/desktop/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvnimbrel/base/log.hpp"

namespace qvn::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "qvnimbrel_shell::watch";

// Writes in place (a database), replacements by rename (settings files), creation and
// removal, and permission changes; and the watched folder itself going away.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// A database's journal or write-ahead log ("cert9.db-journal") counts as the database.
bool names_match(std::string_view event, const std::set<std::string>& wanted) {
  for (const std::string& name : wanted) {
    if (event == name) return true;
    if (event.size() > name.size() && event.starts_with(name) && event[name.size()] == '-') {
      return true;
    }
  }
  return false;
}

}  // namespace

FileWatch::FileWatch(Files files) : files_(std::move(files)) {}

bool FileWatch::arm() {
  names_.clear();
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
    fs::path folder = file.parent_path();
    std::string name = file.filename().string();
    for (;;) {
      const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
      if (wd >= 0) {
        names_[wd].insert(name);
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
        changed = true;
      } else if (event->len > 0 && names_match(event->name, watched->second)) {
        changed = true;
      }
    }
  }
  if (!changed) return WatchNews::unchanged;
  armed_ = arm();
  return WatchNews::changed;
}

}  // namespace qvn::desktop
