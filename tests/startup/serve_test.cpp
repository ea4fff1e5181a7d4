/*
 * Checks how the server starts, how its limits are worked out and how it stops. serve_options and
 * db_timeout turn optional texts into numbers and durations, or throw util::Error naming the
 * variable. The serve tests use real sockets: one tries a port that is already held, the other
 * runs the server on a worker thread until a signal to this process ends it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "startup/serve.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"

namespace kw::test {
using namespace kw::startup;
namespace {

using namespace std::chrono_literals;

TEST(Serve, BindFailureNamesTheAddressWithTheSystemError) {
  http::Router taken_router;
  // Holds its port until the end of the test, so the bind below must fail.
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

TEST(ServeOptions, DefaultsFollowTheFileLimitAndBadValuesAreNamed) {
  using std::chrono::milliseconds;
  // With no field set, every limit comes from a default or from the file limit passed as the
  // second argument.
  ServeLimits none;
  auto small = serve_options(none, 1024);
  EXPECT_EQ(small.max_connections, 768u);  // a quarter kept for files and the database
  EXPECT_EQ(small.max_taken, 576u);        // and a quarter of those kept from the room sockets
  EXPECT_EQ(small.max_per_client, 192u);   // a quarter for one client address
  EXPECT_EQ(small.body_min_rate, 8192u);
  EXPECT_EQ(small.body_grace, milliseconds(10000));
  EXPECT_EQ(small.io_timeout, milliseconds(30000));
  EXPECT_EQ(small.header_timeout, milliseconds(30000));
  EXPECT_EQ(small.stop_drain, milliseconds(10000));
  // Three quarters of 1048576 would be 786432, so the cap of 10000 applies, and one address gets a
  // quarter of that, 2500.
  EXPECT_EQ(serve_options(none, 1u << 20).max_connections, 10000u);
  EXPECT_EQ(serve_options(none, 1u << 20).max_per_client, 2500u);
  // 100 less 64 would leave 36; the result is 50, half the file limit.
  EXPECT_EQ(serve_options(none, 100).max_connections, 50u);  // the reserve of 64 would leave too few

  ServeLimits set;
  set.max_connections = "4";
  set.max_connections_per_address = "3";
  set.body_min_rate = "0";
  set.body_grace = "1";
  set.io_timeout = "2";
  set.header_timeout = "3";
  set.stop_drain = "0";
  auto o = serve_options(set, 1024);
  EXPECT_EQ(o.max_connections, 4u);
  // Follows the configured maximum, not the file limit: three quarters of 4 is 3.
  EXPECT_EQ(o.max_taken, 3u);
  EXPECT_EQ(o.max_per_client, 3u);
  // A quarter of 3 rounds down to 0, which would shut every client out, so the share is at least
  // 1.
  ServeLimits three;
  three.max_connections = "3";
  EXPECT_EQ(serve_options(three, 1024).max_per_client, 1u);
  // Zero is a valid rate and a valid drain time, whereas a grace of 0 is refused below.
  EXPECT_EQ(o.body_min_rate, 0u);
  EXPECT_EQ(o.body_grace, milliseconds(1000));
  EXPECT_EQ(o.io_timeout, milliseconds(2000));
  EXPECT_EQ(o.header_timeout, milliseconds(3000));
  EXPECT_EQ(o.stop_drain, milliseconds(0));

  // The member pointer lets one loop put each bad text into a different field.
  struct Case {
    std::optional<std::string> ServeLimits::*field;
    std::string value, error;
  };
  // 3601 is just above the longest timeout accepted. The 20-digit number does not fit in 64 bits
  // and must be refused, not wrapped round to a smaller value.
  const Case bad[] = {
      {&ServeLimits::max_connections, "0", "invalid MAX_CONNECTIONS: 0"},
      {&ServeLimits::max_connections, "-1", "invalid MAX_CONNECTIONS: -1"},
      {&ServeLimits::max_connections_per_address, "0", "invalid MAX_CONNECTIONS_PER_ADDRESS: 0"},
      {&ServeLimits::body_min_rate, "8k", "invalid BODY_MIN_RATE: 8k"},
      {&ServeLimits::body_grace, "0", "invalid BODY_GRACE_SECS: 0"},
      {&ServeLimits::io_timeout, "3601", "invalid IO_TIMEOUT_SECS: 3601"},
      {&ServeLimits::header_timeout, "1.5", "invalid HEADER_TIMEOUT_SECS: 1.5"},
      {&ServeLimits::stop_drain, "99999999999999999999", "invalid SHUTDOWN_DRAIN_SECS: 99999999999999999999"},
  };
  for (const auto& c : bad) {
    // Fresh limits on each pass, so that only the field under test can cause the error.
    ServeLimits limits;
    limits.*c.field = c.value;
    try {
      serve_options(limits, 1024);
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST(Serve, DatabaseTimeoutIsAWholeNumberOfSeconds) {
  // Unset gives 10 seconds; both ends of the range, 1 and 3600, are accepted.
  EXPECT_EQ(db_timeout(std::nullopt), std::chrono::seconds(10));
  EXPECT_EQ(db_timeout("1"), std::chrono::seconds(1));
  EXPECT_EQ(db_timeout("3600"), std::chrono::seconds(3600));
  for (const char* bad : {"0", "3601", "1.5", "-1", "zehn"}) {
    try {
      db_timeout(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.message(), std::string("invalid DB_TIMEOUT_SECS: ") + bad);
      EXPECT_EQ(e.causes(), std::vector<std::string>{"not a whole number from 1 to 3600"});
    }
  }
}

// Runs serve in this process and stops it with real signals.
TEST(Serve, StopsOnTheFirstSignalAndAbsorbsTheSecond) {
  // Created before the server starts, so that its "listening" line cannot be missed.
  test::LogCapture logs;
  auto port = test::free_port();
  runtime::Runtime rt(1);
  // Needs no lock or atomic: the worker writes both this and the exception, and they are read only
  // after join.
  bool finished = false;
  std::exception_ptr failure;
  http::Router r;
  r.get("/hi", [](http::Request) -> Task<http::Response> { co_return http::Response::text(200, "hi"); });
  std::thread worker([&] {
    try {
      // An exception leaving the thread function would end the whole process, so it is stored and
      // checked after the join.
      rt.run(serve(std::move(r), util::SocketAddr{"127.0.0.1", false, port}));
    } catch (...) {
      failure = std::current_exception();
    }
    finished = true;
  });
  // The port takes connections only once this line is logged, so the request has to wait for it.
  ASSERT_TRUE(logs.wait_for("listening", 10s));
  ASSERT_EQ(logs.matching("listening").size(), 1u);
  EXPECT_NE(logs.matching("listening")[0].find("addr=127.0.0.1:" + std::to_string(port)), std::string::npos);
  auto res = test::http_request(port, "GET", "/hi");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hi");

  ::kill(::getpid(), SIGTERM);
  // Returns only once serve has ended, which the SIGTERM must bring about.
  worker.join();
  EXPECT_TRUE(finished);
  // The flag above is set after an exception too, so this check is what shows that serve returned
  // normally.
  EXPECT_FALSE(failure);
  EXPECT_EQ(logs.matching("shutdown signal received").size(), 1u);
  // The handler stays installed: a second signal does not end this process.
  // raise() runs the handler on this thread before it returns.
  ::raise(SIGINT);
  struct sigaction now {};
  // With a null new action, sigaction only reports the current handler and changes nothing.
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace kw::test
