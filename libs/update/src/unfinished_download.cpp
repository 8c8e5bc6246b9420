#include "unfinished_download.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "qvnimbrel/update/install.hpp"

namespace qvn::update {
namespace {

// A fixed buffer and a lock-free flag: the signal handler may read them at any moment and
// can neither allocate nor lock.
constexpr std::size_t kPathCapacity = 4096;
char g_path[kPathCapacity];
std::atomic<bool> g_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The signals that end the process by default and that a user or a session sends: the
// shell's end, Ctrl+C in its terminal, the terminal or the session closing.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_ending_signal(int signal_number) {
  const int saved = errno;
  if (g_armed.load(std::memory_order_acquire)) ::unlink(g_path);
  errno = saved;
  // SA_RESETHAND gave the signal its default action back: sent again, it ends the process
  // as it would have without this handler, once the handler returns.
  ::raise(signal_number);
}

}  // namespace

void arm_unfinished_download(const std::string& path) {
  std::lock_guard lock(registry_mutex());
  g_armed.store(false, std::memory_order_release);
  if (path.size() >= kPathCapacity) return;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  g_armed.store(true, std::memory_order_release);
}

void disarm_unfinished_download() {
  std::lock_guard lock(registry_mutex());
  g_armed.store(false, std::memory_order_release);
}

void remove_unfinished_download() {
  std::lock_guard lock(registry_mutex());
  if (g_armed.exchange(false, std::memory_order_acq_rel)) ::unlink(g_path);
}

void remove_unfinished_download_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  action.sa_flags = SA_RESETHAND;
  // One handler at a time: the first of these signals ends the process.
  ::sigemptyset(&action.sa_mask);
  for (int signal_number : kEndingSignals) ::sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kEndingSignals) {
    // A signal the process was started to ignore (nohup's SIGHUP) stays ignored: it does not
    // end the process, so there is nothing to clean up for it.
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace qvn::update
