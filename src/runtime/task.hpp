#pragma once
// The one coroutine type of the server. Only the light awaitable header is
// pulled in here; executors, sockets and co_spawn stay in the .cpp files.
#include <boost/asio/awaitable.hpp>

namespace kw::runtime {
template <class T = void>
using Task = boost::asio::awaitable<T>;
}  // namespace kw::runtime

namespace kw {
// Every signature of the server names it, so it is at hand without a prefix.
using runtime::Task;
}  // namespace kw
