/*
 * Hands out one process-wide thread pool, created on first use, with at least four threads.
 */
#include "qvnimbrel/proxy/offload.hpp"

#include <algorithm>
#include <thread>

namespace qvn::proxy {

boost::asio::thread_pool& offload_pool() {
  static auto* pool =
      new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace qvn::proxy
