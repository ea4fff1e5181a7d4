#pragma once
// The one coroutine type of the server. Only the light awaitable header is
// pulled in here; executors, sockets and co_spawn stay in the .cpp files.
#include <boost/asio/awaitable.hpp>

namespace kw {
template <class T = void>
using Task = boost::asio::awaitable<T>;
}  // namespace kw
