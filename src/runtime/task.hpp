#pragma once
// The one coroutine type of the server. Only the light awaitable header is
// pulled in here; executors, sockets and co_spawn stay in the .cpp files.
#include <boost/asio/awaitable.hpp>

// g++ 12 miscompiles some coroutine code, so every coroutine of the server
// keeps three rules:
// - A non-trivial temporary built inside a co_await expression (a task, a
//   lambda with by-value captures, a braced record) may be destroyed twice,
//   also when the await throws: name it first and await the name
//   (`auto t = work(); co_await std::move(t);`).
// - No co_await inside a conditional expression (`?:`) or a condition: each
//   one is a statement or an initializer of its own.
// - A catch handler only notes the failure; awaiting or throwing comes after it.

namespace kw::runtime {
template <class T = void>
using Task = boost::asio::awaitable<T>;
}  // namespace kw::runtime

namespace kw {
// Every signature of the server names it, so it is at hand without a prefix.
using runtime::Task;
}  // namespace kw
