// The coroutine type of the proxy's hooks and of the blocking pool. Only Asio's awaitable is
// included here: the networking parts of Asio and Beast stay inside libs/proxy's sources.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace qvn::proxy {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

}  // namespace qvn::proxy
