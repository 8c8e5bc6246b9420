/*
 * Runs every HTTP transfer of one Worker on a single I/O thread that owns a libcurl multi handle.
 * start and cancel only push onto mutex-guarded queues and wake the thread. run swaps those queues
 * out, adds and drops easy handles, performs I/O, settles finished transfers and polls for up to a
 * second. Each Transfer reports through complete(), which moves its callback out so that it runs
 * at most once. The destructor raises the stopping flag, and shut_down then completes every queued
 * and active transfer as cancelled.
 */
#include "curl_worker.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace qvn::guard::http {

namespace {

// curl_global_init is not thread-safe, so it runs once per process, whichever Worker comes first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every socket is opened close-on-exec so that no child process inherits it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Returns an empty set when /proc/self/fd cannot be opened. The directory's own descriptor is
// excluded because it closes before the set is used.
std::set<int> open_descriptors() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      // Skips "." and "..".
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

// libcurl opens the multi handle's wake-up socket pair without close-on-exec; mark the
// descriptors that appeared while it was created.
void mark_new_descriptors_cloexec(const std::set<int>& before) {
  for (int fd : open_descriptors()) {
    if (before.count(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::string header_line(const std::string& name, const std::string& value) {
  // For example, ("X-A", "") gives "X-A;", while ("X-A", "1") gives "X-A: 1".
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

void apply_common_options(void* handle) {
  CURL* easy = static_cast<CURL*>(handle);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  // Proxy variables point at our own interception proxy: never use them here.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // "*" exempts every host, so no proxy is used even if the environment names one.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // The API key must never follow a redirect to another host.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// Holds one request's state. The caller's handle, the pending queue and the active map share
// ownership, so it stays alive until the last of them lets go.
class Worker::Transfer {
 public:
  Request request;
  Completion done;
  Result result;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool head_received = false;
  bool stopped_after_head = false;
  bool over_cap = false;
  // Atomic because cancel sets it from any thread while the I/O thread reads it.
  std::atomic<bool> cancelled{false};

  ~Transfer() { release(); }

  void release() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
  }

  void complete() {
    // Nulling done makes a repeated complete() a no-op. The easy handle is freed before the
    // callback runs, so the callback may destroy the caller's objects.
    Completion callback = std::move(done);
    done = nullptr;
    release();
    if (!callback) return;
    try {
      callback(std::move(result));
    } catch (...) {
      // A completion must not take the I/O thread down.
    }
  }

  void complete_cancelled() {
    // Discards any partial status or body, so a cancelled result carries only the failure.
    result = Result{};
    result.failure = Result::Failure::cancelled;
    result.description = "the request was cancelled";
    complete();
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    // A bare CRLF ends a header block. A 100 Continue head is skipped and the transfer waits for
    // the final one. Returning 0 makes curl abort the transfer, which finish recognises through
    // stopped_after_head.
    if (len == 2 && data[0] == '\r' && data[1] == '\n') {
      // End of one reply head; interim (1xx) heads are followed by the final one.
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return len;
      t->head_received = true;
      t->result.status = code;
      // With no wants_body predicate, no body is ever read.
      if (!t->request.wants_body || !t->request.wants_body(code)) {
        t->stopped_after_head = true;
        return 0;  // stop here: this body is never read
      }
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    // With a cap of 1000, 900 bytes held and a 200-byte chunk, 1100 > 1000, so the transfer
    // aborts. A cap of 0 rejects any non-empty chunk.
    if (t->result.body.size() + len > t->request.body_cap) {
      t->over_cap = true;
      return 0;
    }
    t->result.body.append(data, len);
    return len;
  }

  bool setup() {
    easy = curl_easy_init();
    if (!easy) return false;
    apply_common_options(easy);
    // Points the handle back at this Transfer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    // Over HTTPS the Engine may offer HTTP/2: a burst of scans then waits for the first
    // connection to say so and shares it instead of opening one connection per scan.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    if (request.timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    for (const auto& [name, value] : request.headers) {
      curl_slist* next = curl_slist_append(headers, header_line(name, value).c_str());
      if (!next) return false;
      headers = next;
    }
    // A header with nothing after the colon removes curl's default header of that name.
    for (const char* off : {"Accept:", "Expect:"}) {
      curl_slist* next = curl_slist_append(headers, off);
      if (!next) return false;
      headers = next;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    return true;
  }

  void finish(CURLcode code) {
    std::string description = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    // Checked first because stopping after the head also makes curl report an error code.
    if (stopped_after_head) {
      result.body.clear();
      result.body_complete = false;
    } else if (code == CURLE_OK) {
      if (!head_received) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        result.status = status;
      }
      result.body_complete = true;
    } else if (head_received) {
      // The head arrived but the body could not be read (deadline, reset, over the cap).
      result.body_complete = false;
      result.description = over_cap ? "the reply body exceeded the size limit" : description;
    } else {
      // Failure is set only when no final head arrived. After a head, the status stands and
      // body_complete is false.
      result.failure =
          code == CURLE_OPERATION_TIMEDOUT ? Result::Failure::timeout : Result::Failure::transport;
      result.description = description;
    }
    complete();
  }
};

// pending, cancels and stopping are shared with other threads under mutex. multi and active are
// used only by the I/O thread.
struct Worker::Impl {
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::shared_ptr<Transfer>> pending;
  std::vector<std::shared_ptr<Transfer>> cancels;
  bool stopping = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  // Makes a blocked curl_multi_poll return early.
  void wake() { curl_multi_wakeup(multi); }

  void add(const std::shared_ptr<Transfer>& t) {
    // Cancelled before it was ever added: completes without touching curl.
    if (t->cancelled.load()) {
      t->complete_cancelled();
      return;
    }
    if (!t->setup() || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      t->result.failure = Result::Failure::transport;
      t->result.description = "could not set up the HTTP request";
      t->complete();
      return;
    }
    active.emplace(t->easy, t);
  }

  void drop(const std::shared_ptr<Transfer>& t) {
    if (!t->easy) return;
    auto it = active.find(t->easy);
    // A transfer that has already finished was erased by drain_finished and its easy handle was
    // freed, so a late cancel does nothing.
    if (it == active.end() || it->second != t) return;
    active.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    t->complete_cancelled();
  }

  void drain_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active.find(easy);
      if (it == active.end()) continue;
      // The map entry is moved out and erased before finish, because finish runs the callback,
      // which may call start or cancel.
      std::shared_ptr<Transfer> t = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, easy);
      t->finish(code);
    }
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> incoming;
      std::vector<std::shared_ptr<Transfer>> cancelled;
      bool stop = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The queues are swapped out under the lock, so curl calls never run while the lock is
        // held.
        incoming.swap(pending);
        cancelled.swap(cancels);
        stop = stopping;
      }
      // Once stopping is set, new arrivals complete as cancelled. shut_down then handles what is
      // still active.
      if (stop) {
        for (auto& t : incoming) t->complete_cancelled();
        break;
      }
      for (auto& t : incoming) add(t);
      for (auto& t : cancelled) drop(t);
      int running = 0;
      curl_multi_perform(multi, &running);
      drain_finished();
      // Waits for socket activity, a wakeup, or at most 1000 ms.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    shut_down();
  }

  void shut_down() {
    std::deque<std::shared_ptr<Transfer>> rest;
    {
      std::lock_guard<std::mutex> lock(mutex);
      rest.swap(pending);
      cancels.clear();
    }
    for (auto& t : rest) t->complete_cancelled();
    auto still = std::move(active);
    active.clear();
    for (auto& [easy, t] : still) {
      curl_multi_remove_handle(multi, easy);
      t->complete_cancelled();
    }
  }
};

Worker::Worker() : impl_(std::make_shared<Impl>()) {
  global_init();
  // Snapshots descriptors so the ones curl_multi_init creates can be told apart.
  const std::set<int> before = open_descriptors();
  impl_->multi = curl_multi_init();
  mark_new_descriptors_cloexec(before);
  // Throws only after the new descriptors have been marked, so any descriptors the init left
  // behind are still close-on-exec.
  if (!impl_->multi) throw std::runtime_error("could not set up the HTTP client");
  // The thread holds its own reference to Impl, so the state outlives a detached Worker.
  auto impl = impl_;
  thread_ = std::thread([impl] { impl->run(); });
}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake();
  // A client released from one of its own completions cannot wait for itself; the
  // thread keeps the shared state alive and ends on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

std::shared_ptr<Worker::Transfer> Worker::start(Request request, Completion done) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  std::shared_ptr<Transfer> queued;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->stopping) {
      impl_->pending.push_back(t);
      queued = std::move(t);
    }
  }
  // t is still set only when the worker was stopping. The completion then runs here, on the
  // caller's thread, and no handle is returned.
  if (t) {
    t->complete_cancelled();
    return nullptr;
  }
  impl_->wake();
  return queued;
}

void Worker::cancel(const std::shared_ptr<Transfer>& transfer) {
  if (!transfer) return;
  // The flag is set before queuing so that add can catch a transfer that has not started yet.
  transfer->cancelled.store(true);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->cancels.push_back(transfer);
  }
  impl_->wake();
}

}  // namespace qvn::guard::http
