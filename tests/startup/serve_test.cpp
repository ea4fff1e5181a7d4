#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "startup/serve.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "runtime/blocking.hpp"
#include "util/error.hpp"

namespace kw::startup {
namespace {

using namespace std::chrono_literals;

TEST(Serve, BindFailureNamesTheAddressWithTheSystemError) {
  http::Router taken_router;
  test::InProcessServer taken(std::move(taken_router));
  util::SocketAddr addr{"127.0.0.1", false, taken.port()};
  try {
    runtime::blocking::run_sync(serve(http::Router(), addr));
    FAIL() << "bound a taken port";
  } catch (const util::Error& e) {
    EXPECT_EQ(e.message(), "failed to bind 127.0.0.1:" + std::to_string(taken.port()));
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "Address already in use");
  }
}

// Runs serve in this process and stops it with real signals.
TEST(Serve, StopsOnTheFirstSignalAndAbsorbsTheSecond) {
  test::LogCapture logs;
  auto port = test::free_port();
  boost::asio::io_context ctx;
  bool finished = false;
  std::exception_ptr failure;
  http::Router r;
  r.get("/hi", [](http::Request) -> Task<http::Response> { co_return http::Response::text(200, "hi"); });
  boost::asio::co_spawn(ctx, serve(std::move(r), util::SocketAddr{"127.0.0.1", false, port}),
                        [&](std::exception_ptr e) {
                          failure = e;
                          finished = true;
                        });
  std::thread worker([&] { ctx.run(); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (logs.matching("listening").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(logs.matching("listening").size(), 1u);
  EXPECT_NE(logs.matching("listening")[0].find("addr=127.0.0.1:" + std::to_string(port)), std::string::npos);
  auto res = test::http_request(port, "GET", "/hi");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hi");

  ::kill(::getpid(), SIGTERM);
  worker.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(failure);
  EXPECT_EQ(logs.matching("shutdown signal received").size(), 1u);
  // The handler stays installed: a second signal does not end this process.
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(50ms);
  SUCCEED();
}

}  // namespace
}  // namespace kw::startup
