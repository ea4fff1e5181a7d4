/*
 * Runs the real server inside the test process and talks to it over raw sockets, to check what
 * goes over the wire: keep-alive, framing, refusals, timeouts, connection limits, file sending,
 * stopping and the threads used. Most tests take the fixture's router, start an InProcessServer on
 * it and drive one or more RawClients against its port. Handlers that must stay busy wait on
 * triggers shared with the fixture, so a test decides when they go on. Where connections compete
 * for places, the order in which clients connect is part of the test.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "http/files.hpp"
#include "http/server.hpp"
#include "http/upgrade.hpp"
#include "runtime/blocking.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/stop_trigger.hpp"

namespace kw::test {
using namespace kw::http;
namespace {

using namespace std::chrono_literals;

Task<Response> hello(Request) { co_return Response::text(200, "hello"); }
Task<Response> echo(Request req) { co_return Response::text(200, co_await req.body.read_all()); }
// Leaves the body unread, so the server has to deal with the bytes that follow the head.
Task<Response> ignore(Request) { co_return Response::text(200, "ignored"); }

// Counts the bytes without keeping them, so the size of a body does not show in the handler's
// memory.
Task<Response> count_pieces(Request req) {
  char buf[16384];
  std::uint64_t total = 0;
  while (true) {
    auto n = co_await req.body.read_some(buf);
    if (n == 0) break;
    total += n;
  }
  co_return Response::text(200, std::to_string(total));
}

// Keeps the socket open by holding it in the coroutine's frame until the trigger fires. as_tuple
// turns a failed write into a result, which is ignored, so a client that has gone does not raise
// an exception here.
Task<void> send_and_hold(TakenConnection c, std::shared_ptr<StopTrigger> release) {
  static constexpr std::string_view kText = "TAKEN";
  co_await boost::asio::async_write(c.socket, boost::asio::buffer(kText.data(), kText.size()),
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  co_await release->wait();
}

// Each test gets a fixture of its own, and with it a fresh directory, triggers and promise. The
// router's handlers copy the shared pointers, so they do not depend on the fixture object itself.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    std::string data(3 << 20, '\0');
    // The pattern repeats every 251 bytes. No power of two is a multiple of 251, so a block of
    // such a size that is left out, repeated or swapped changes the content.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    file_content = data;
    std::ofstream(dir.path() / "big.bin", std::ios::binary) << data;
  }

  Router router() {
    Router r;
    r.get("/hello", hello);
    r.post("/echo", echo).post("/ignore", ignore).post("/stream", count_pieces);
    r.post("/small-echo", echo);
    r.get("/slow", [release = slow_release, entered = slow_entered](Request) -> Task<Response> {
      // A promise can be set once, so a test may request /slow a single time.
      entered->set_value();
      co_await release->wait();
      co_return Response::text(200, "slow done");
    });
    auto root = dir.path();
    r.get("/file", [root](Request req) -> Task<Response> {
      auto res = co_await files::serve_file(root / "big.bin", req.headers);
      co_return res ? std::move(*res) : Response(404);
    });
    r.get("/upgrade", [release = taken_release](Request) -> Task<Response> {
      co_return Response::upgrade([release](TakenConnection c) { return send_and_hold(std::move(c), release); });
    });
    r.body_limit(1000);  // only /small-echo is read against it below
    return r;
  }

  Router router_with_big_limits() {
    Router r = router();
    return r;
  }

  test::TempDir dir;
  std::string file_content;
  std::shared_ptr<std::promise<void>> slow_entered = std::make_shared<std::promise<void>>();
  std::shared_ptr<StopTrigger> slow_release = std::make_shared<StopTrigger>();
  std::shared_ptr<StopTrigger> taken_release = std::make_shared<StopTrigger>();
};

// extra goes into the head as it is, so every field in it must bring its own line break.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(ServerTest, KeepsConnectionsAliveAsTheVersionSays) {
  test::InProcessServer server(router());
  RawClient c(server.port());
  for (int i = 0; i < 3; ++i) {
    auto r = c.request("GET", "/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->header("content-length"), "5");
    EXPECT_TRUE(r->has_header("date"));
  }

  // HTTP/1.0 closes after an answer unless the client asks for keep-alive, and then the answer has
  // to confirm it.
  RawClient old(server.port());
  old.send("GET /hello HTTP/1.0\r\n\r\n");
  auto r = old.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "HTTP/1.0");
  EXPECT_TRUE(old.wait_closed());

  RawClient old_keep(server.port());
  old_keep.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = old_keep.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "keep-alive");
  // A second answer on the same socket shows that the connection was really kept, not just
  // announced as kept.
  old_keep.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(old_keep.read_response());

  RawClient closing(server.port());
  closing.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  r = closing.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(closing.wait_closed());
}

TEST_F(ServerTest, AnswersHeadWithoutBodyAndPipelinedRequestsInOrder) {
  test::InProcessServer server(router());
  RawClient c(server.port());
  // All three requests are sent at once. The HEAD answers announce a length but carry no body, and
  // a stray body byte would be taken for the start of the next answer.
  c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nHEAD /file HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /hello?second HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "5");
  auto head_file = c.read_response(true);
  ASSERT_TRUE(head_file);
  EXPECT_EQ(head_file->header("content-length"), std::to_string(file_content.size()));
  auto get = c.read_response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello");  // no body bytes of the HEAD answers came in between
}

TEST_F(ServerTest, NeverTakesAnUnreadBodyForTheNextRequest) {
  test::InProcessServer server(router());
  RawClient c(server.port());
  // The ignored body is itself a complete request. If the server left it in the stream, the next
  // answer would be "hello" and not "second".
  std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  c.send(post("/ignore", smuggled));
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "ignored");
  c.send(post("/echo", "second"));
  auto second = c.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second");

  // A large unread body closes the connection after the answer, which the
  // client still gets although it keeps sending.
  RawClient big(server.port());
  // Announces 10,000,000 bytes and sends 100,000. Unlike the short body above, this one is not
  // skipped to save the connection.
  big.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n");
  big.send(std::string(100000, 'x'));
  auto r = big.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(big.wait_closed());
}

TEST_F(ServerTest, SendsContinueOnlyWhenTheHandlerReads) {
  test::InProcessServer server(router());
  RawClient reader(server.port());
  // The interim answer is caused by the handler's first read, so the client holds its five bytes
  // back until it has seen the 100.
  reader.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = reader.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  reader.send("abcde");
  auto final_answer = reader.read_response();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->body, "abcde");

  RawClient early(server.port());
  early.send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto r = early.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->header("connection"), "close");  // the client may or may not send the body now
}

TEST_F(ServerTest, RefusesTransferEncodingsOtherThanAFinalChunked) {
  test::InProcessServer server(router());
  // "gzip, chunked" ends in chunked and is refused all the same, as is a Content-Length beside
  // chunked in either order. The form served at the end is a single chunked on its own.
  const char* refused[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
  };
  for (const char* te : refused) {
    RawClient c(server.port());
    // te ends its own line, so the line break that follows closes the head. The chunked body after
    // it is well formed, which leaves the header fields as the reason for the 400.
    c.send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + te + "\r\n5\r\nhello\r\n0\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r) << te;
    EXPECT_EQ(r->status, 400) << te;
    EXPECT_TRUE(c.wait_closed()) << te;
  }
  RawClient ok(server.port());
  ok.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n");
  auto r = ok.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello!!!");
}

TEST_F(ServerTest, ClosesOnHttp2PrefaceAndAnswersMalformedRequests) {
  test::InProcessServer server(router());
  RawClient h2(server.port());
  h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(h2.wait_closed());
  // The connection closes without a byte of answer, while the malformed requests below do get a
  // status.
  EXPECT_EQ(h2.pending(), "");

  struct Case {
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"GET /\xff HTTP/1.1\r\nHost: x\r\n\r\n", 404},  // a raw high byte is a path like any other
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.bytes);
    auto r = client.read_response();
    // The message is cut to 30 characters because one request is over 70,000 bytes long.
    ASSERT_TRUE(r) << c.bytes.substr(0, 30);
    EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 30);
  }
  // A new connection is still served after all the malformed ones.
  auto r = test::http_request(server.port(), "GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, CutsOffPeersThatSendNothing) {
  // Both times are far below the five seconds each client waits. The three clients stall at
  // different points: before the first byte, in the middle of the head, and after 3 of 10 body
  // bytes.
  ServeOptions o;
  o.header_timeout = 300ms;
  o.io_timeout = 300ms;
  test::InProcessServer server(router(), o);
  RawClient silent(server.port());
  EXPECT_TRUE(silent.wait_closed(5s));
  RawClient partial(server.port());
  partial.send("GET /hello HTTP/1.1\r\nHo");
  EXPECT_TRUE(partial.wait_closed(5s));
  RawClient stalled_body(server.port());
  stalled_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(stalled_body.wait_closed(5s));
}

// A request whose handler is reading its body: in progress until the four
// bytes of its body are sent.
void start_body(RawClient& c) {
  // The 100 arrives when the handler starts to read, so once it is here the request is known to be
  // in progress. An ASSERT in this helper leaves the helper, not the test that called it.
  c.send("POST /stream HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
}

void finish_body(RawClient& c) {
  c.send("abcd");
  auto res = c.read_response();
  ASSERT_TRUE(res);
  // The answer is the byte count from count_pieces, which can be sent once all four bytes are in.
  EXPECT_EQ(res->body, "4");
}

// Past half of the connections, a wait for a head that begins gets the short
// times, for the first byte and for the whole head.
TEST_F(ServerTest, CutsWaitsForAHeadShortUnderPressure) {
  ServeOptions o;
  // Half of six is three. calm and the two busy clients fill that half, so the next connection is
  // past it and gets the short times. With the normal head time at 30 seconds, a close within five
  // can come from the short ones alone.
  o.max_connections = 6;
  o.header_timeout = 30s;
  o.pressed_first_byte = 200ms;
  o.pressed_header = 500ms;
  test::InProcessServer server(router(), o);
  RawClient calm(server.port());
  // Doubles as a pause: calm stays open for half a second, and its wait for a head begins while
  // there is no pressure.
  EXPECT_FALSE(calm.wait_closed(500ms));
  RawClient busy1(server.port()), busy2(server.port());
  start_body(busy1);
  start_body(busy2);
  RawClient silent(server.port());  // the fourth of six
  EXPECT_TRUE(silent.wait_closed(5s));
  // silent has been closed by now, so this client is again the fourth connection.
  RawClient slow(server.port());
  // The blank line that ends the head is missing. The first byte comes in time, so it is the limit
  // for the whole head that cuts this client off.
  slow.send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.wait_closed(5s));
  EXPECT_EQ(slow.pending(), "");
  auto res = calm.request("GET", "/hello");  // its wait began before the pressure
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");
  finish_body(busy1);
  finish_body(busy2);
}

// At the cap a newcomer takes the place of a silent connection, never of
// one taken over or serving a request.
TEST_F(ServerTest, ANewcomerDisplacesOnlyAWaitingConnection) {
  ServeOptions o;
  o.max_connections = 3;
  test::InProcessServer server(router(), o);
  RawClient taken(server.port());
  taken.send("GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n");
  // TAKEN has five bytes. Seeing them proves that the socket was handed over before the other
  // places are filled.
  ASSERT_TRUE(taken.wait_received(5));
  RawClient busy(server.port());
  start_body(busy);
  // Takes the third and last place and sends nothing, which makes it the one connection that may
  // be displaced.
  RawClient silent(server.port());
  RawClient newcomer(server.port());
  EXPECT_TRUE(silent.wait_closed(5s));
  EXPECT_EQ(silent.pending(), "");
  auto res = newcomer.request("GET", "/hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");
  finish_body(busy);
  EXPECT_EQ(taken.pending(), "TAKEN");
  EXPECT_TRUE(taken.send("still here"));
  // Lets the coroutine that holds the taken socket finish.
  taken_release->fire();
}

// One client address holds at most its share; a trusted proxy, which
// carries many clients, holds none.
TEST_F(ServerTest, AClientAddressHoldsItsShareATrustedProxyNone) {
  struct Case {
    const char* name;
    std::vector<util::IpNetwork> trusted;
    bool second_served;
  };
  const Case cases[] = {
      {"client", {}, false},
      {"trusted proxy", {*util::IpNetwork::parse("127.0.0.0/8")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions o;
    o.max_connections = 10;
    // busy uses up the single place of its address, so the second client gets no answer. When the
    // loopback network counts as a trusted proxy, the share does not apply and the same client is
    // served.
    o.max_per_client = 1;
    o.trusted_proxies = c.trusted;
    test::InProcessServer server(router(), o);
    RawClient busy(server.port());
    start_body(busy);
    RawClient second(server.port());
    auto res = second.request("GET", "/hello");
    EXPECT_EQ(res.has_value(), c.second_served);
    finish_body(busy);
  }
}

TEST_F(ServerTest, ReadsBodiesWithinTheRouteLimit) {
  test::InProcessServer server(router());
  RawClient chunked(server.port());
  std::string req = "POST /small-echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 3e8 is 1000 in hex. The first chunk just fills the limit and the second passes it, and with no
  // announced length the server can notice this only while reading.
  for (int i = 0; i < 5; ++i) req += "3e8\r\n" + std::string(1000, 'y') + "\r\n";
  req += "0\r\n\r\n";
  chunked.send(req);
  auto r = chunked.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");

  RawClient declared(server.port());
  // One byte above the limit. The handler asks for the whole body, so the announced length is
  // enough to refuse it.
  declared.send("POST /small-echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n");
  r = declared.read_response();  // refused before the body is sent
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  RawClient exact(server.port());
  // A body of exactly the limit is accepted.
  exact.send(post("/small-echo", std::string(1000, 'z')));
  r = exact.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 1000u);
}

TEST(ServerStreaming, ReadsLargeBodiesPieceByPiece) {
  Router r;
  r.post("/stream", count_pieces);
  r.body_limit(64u << 20);
  test::InProcessServer server(std::move(r));
  RawClient c(server.port());
  const std::size_t size = 20u << 20;
  c.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  std::string block(1 << 20, 'q');
  // Sends 20 blocks of 1 MiB before it reads anything, so the handler has to take the body in
  // while the client is still sending.
  for (std::size_t sent = 0; sent < size; sent += block.size()) ASSERT_TRUE(c.send(block));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::to_string(size));
}

// Drops the pages of a stretch of a file from the page cache.
void drop_from_page_cache(const std::filesystem::path& path, off_t offset, off_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  // Dirty pages are not dropped, and the fixture has just written the file, hence the fdatasync
  // before. posix_fadvise returns its error number directly, so 0 means success.
  EXPECT_EQ(::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

// Cached pages are sent from the loop, the others from the pool; a file
// whose end left the cache switches from one to the other within an answer.
TEST_F(ServerTest, SendsFilesFromDiskAndKeepsTheConnection) {
  struct Case {
    const char* name;
    off_t drop_offset, drop_length;  // a length of 0 drops nothing
  };
  const Case cases[] = {
      {"in the page cache", 0, 0},
      {"out of the page cache", 0, 3 << 20},
      {"its last MiB out of the page cache", 2 << 20, 1 << 20},
  };
  test::InProcessServer server(router());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.drop_length > 0) drop_from_page_cache(dir.path() / "big.bin", c.drop_offset, c.drop_length);
    RawClient client(server.port());
    auto r = client.request("GET", "/file");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Compared inside EXPECT_TRUE so that a difference does not print 3 MiB twice.
    EXPECT_TRUE(r->body == file_content);
    // Sending the file has brought its pages back into the cache, so they are dropped again for
    // the range request.
    if (c.drop_length > 0) drop_from_page_cache(dir.path() / "big.bin", c.drop_offset, c.drop_length);
    // Starts 6 bytes before the first MiB ends and runs to the last byte of the 3 MiB file, so the
    // answer begins off any block boundary and crosses two of them.
    r = client.request("GET", "/file", {{"Range", "bytes=1048570-3145727"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_TRUE(r->body == file_content.substr(1048570));
    // If the file answers had sent a byte more or less than announced, this answer on the same
    // connection could not be read.
    r = client.request("GET", "/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
}

// Heads of answers from memory and of chunked files, byte for byte: field
// order, values trimmed as Beast trimmed them, framing fields the server owns
// dropped from the handler's, and Date, Content-Length, Connection and
// Transfer-Encoding last.
TEST_F(ServerTest, WritesExactHeads) {
  Router r;
  r.get("/text", [](Request) -> Task<Response> {
    auto res = Response::text(200, "hi");
    res.headers.add("x-padded", " \t value with inner  space \t");
    // This length and the two fields after it would contradict the server's own framing, so none
    // of them may appear in the expected head.
    res.headers.add("Content-Length", "99");
    res.headers.add("connection", "upgrade");
    res.headers.add("transfer-encoding", "gzip");
    co_return res;
  });
  // A status without a known reason phrase is written as "Unknown".
  r.get("/odd", [](Request) -> Task<Response> { co_return Response::text(599, "odd"); });
  r.get("/empty", [](Request) -> Task<Response> { co_return Response(204); });
  r.get("/dated", [](Request) -> Task<Response> {
    Response res(200);
    // A date set by the handler is kept as written, and the server adds no second one.
    res.headers.add("date", "Mon, 01 Jan 2024 00:00:00 GMT");
    co_return res;
  });
  auto path = dir.path() / "big.bin";
  r.get("/chunked", [path](Request) -> Task<Response> {
    Response res(200);
    res.headers.add("content-type", "application/octet-stream");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // From offset 0, 5 bytes in pieces of 4, which makes one chunk of 4 bytes and one of 1.
    res.body = FileBody{std::make_shared<OpenFile>(fd), 0, 5, 4};
    co_return res;
  });
  test::InProcessServer server(std::move(r));
  const std::string date = "Date: <now>\r\n";
  const std::string text = "content-type: text/plain; charset=utf-8\r\nx-padded: value with inner  space\r\n";
  const std::string chunk = "content-type: application/octet-stream\r\n";
  const std::string first5 = file_content.substr(0, 5);
  struct Case {
    std::string request;
    std::string answer;
  };
  // The same file body is framed by who asks. HTTP/1.1 gets chunks, whereas HTTP/1.0 does not know
  // them and gets a Content-Length, and so does HEAD. A 204 has no length at all.
  const Case cases[] = {
      {"GET /text HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + text + date + "Content-Length: 2\r\n\r\nhi"},
      {"HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + text + date + "Content-Length: 2\r\n\r\n"},
      {"GET /odd HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 599 Unknown\r\ncontent-type: text/plain; charset=utf-8\r\n" + date + "Content-Length: 3\r\n\r\nodd"},
      {"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n" + date + "\r\n"},
      {"GET /dated HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\ndate: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + chunk + date + "Transfer-Encoding: chunked\r\n\r\n4\r\n" + first5.substr(0, 4) +
           "\r\n1\r\n" + first5.substr(4) + "\r\n0\r\n\r\n"},
      {"HEAD /chunked HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + chunk + date + "Content-Length: 5\r\n\r\n"},
      {"GET /chunked HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + chunk + date + "Content-Length: 5\r\nConnection: keep-alive\r\n\r\n" + first5},
      {"GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + text + date + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi"},
      {"GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + chunk + date + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n" +
           first5.substr(0, 4) + "\r\n1\r\n" + first5.substr(4) + "\r\n0\r\n\r\n"},
  };
  // All on one connection, the last one closing it.
  std::string requests, expected;
  for (const auto& c : cases) {
    requests += c.request;
    expected += c.answer;
  }
  RawClient conn(server.port());
  ASSERT_TRUE(conn.send(requests));
  // Reads until the server closes, which the Connection: close of the last request brings about.
  std::string wire = conn.read_raw();
  // Puts a fixed text in place of each date the server wrote. The searched text is 8 characters
  // long, so the value starts at at + 8, and the search for its end starts at at + 2 to skip the
  // line break just matched. The handler's own lowercase date is not found and is compared as it
  // is.
  for (std::size_t at = 0; (at = wire.find("\r\nDate: ", at)) != std::string::npos; at += 2) {
    auto end = wire.find("\r\n", at + 2);
    ASSERT_NE(end, std::string::npos);
    wire.replace(at + 8, end - at - 8, "<now>");
  }
  EXPECT_EQ(wire, expected);
}

// A chunked file body spans several blocks of reading and writing: every
// piece size, whether it divides a block or not, frames the same bytes.
TEST_F(ServerTest, SendsLargeChunkedFilesWhole) {
  Router r;
  auto path = dir.path() / "big.bin";
  r.get("/chunked/{piece}", [path](Request req) -> Task<Response> {
    Response res(200);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    // Starting at offset 1 puts the body out of step with the blocks of the file.
    res.body = FileBody{std::make_shared<OpenFile>(fd), 1, size - 1, std::stoul(req.param("piece"))};
    co_return res;
  });
  test::InProcessServer server(std::move(r));
  // 4096 and 1 MiB are powers of two and 1000 is not. The last size is larger than the body, which
  // is one byte short of 3 MiB, and so gives a single chunk.
  for (std::size_t piece : {4096u, 1000u, 1u << 20, 3u << 20}) {
    SCOPED_TRACE(piece);
    RawClient c(server.port());
    ASSERT_TRUE(c.send("GET /chunked/" + std::to_string(piece) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string raw = c.read_raw(30s);
    auto pos = raw.find("\r\n\r\n");
    ASSERT_NE(pos, std::string::npos);
    pos += 4;
    std::string body;
    std::size_t largest = 0;
    while (true) {
      auto eol = raw.find("\r\n", pos);
      ASSERT_NE(eol, std::string::npos);
      // The chunks are taken apart by hand: a length in hex, a line break, that many bytes and
      // another line break. For a length of 1000 the line reads 3e8.
      std::size_t len = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) {
        // Nothing may follow the closing chunk, and the chunk itself carries no trailer fields.
        EXPECT_EQ(raw.substr(eol), "\r\n\r\n");
        break;
      }
      largest = std::max(largest, len);
      ASSERT_EQ(raw.substr(eol + 2 + len, 2), "\r\n");
      body += raw.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    // Shows that the requested piece size was really used, up to the size of the body.
    EXPECT_EQ(largest, std::min(piece, file_content.size() - 1));
    EXPECT_TRUE(body == file_content.substr(1)) << "body of " << body.size() << " bytes differs";
  }
}

TEST_F(ServerTest, StopsGracefully) {
  test::InProcessServer server(router());
  RawClient idle(server.port());
  ASSERT_TRUE(idle.request("GET", "/hello"));
  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Stopping before the request has reached the handler could treat the connection as an idle one.
  ASSERT_EQ(slow_entered->get_future().wait_for(5s), std::future_status::ready) << "the request is in the handler";

  server.begin_stop();
  EXPECT_TRUE(idle.wait_closed(2s));  // idle keep-alive: closed at once
  EXPECT_FALSE(server.wait_stopped(300ms));  // the slow request holds serving open
  bool refused = false;
  // Both outcomes count as refused: the connect fails, or the connection is made and then closed
  // without being served.
  try {
    RawClient late(server.port());
    refused = late.wait_closed(2s);
  } catch (const std::runtime_error&) {
    refused = true;
  }
  EXPECT_TRUE(refused);

  slow_release->fire();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  // The request in progress still gets its full answer, but the connection is not kept after it.
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(busy.wait_closed());
  EXPECT_TRUE(server.wait_stopped());
}

TEST_F(ServerTest, HandsTheSocketOverAndDoesNotWaitForIt) {
  test::InProcessServer server(router());
  RawClient c(server.port());
  c.send("GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n");
  // wait_closed serves as a short wait here: it is called in steps of 50 ms until the five bytes
  // of TAKEN are in or the deadline has passed.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (c.pending().size() < 5 && std::chrono::steady_clock::now() < deadline) c.wait_closed(50ms);
  EXPECT_EQ(c.pending(), "TAKEN");
  server.begin_stop();
  // The taken socket is still held at this point, since its trigger fires afterwards, so stopping
  // cannot have waited for it.
  EXPECT_TRUE(server.wait_stopped(2s));
  taken_release->fire();
}

// A connection lives on one loop: its handler starts, resumes after body
// reads, timers and blocking work, and ends on one thread, the same for each
// request of the connection; the connections are dealt over all loops.
TEST(ServerLoops, KeepAConnectionOnOneThread) {
  Router r;
  r.post("/where", [](Request req) -> Task<Response> {
    const auto start = std::this_thread::get_id();
    bool same = co_await req.body.read_all() == "here" && std::this_thread::get_id() == start;
    // Built on the coroutine's own executor, so its expiry is handled on the connection's loop.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    same = same && std::this_thread::get_id() == start;
    // The id must differ from start, which shows that the work left the loop. The check after it
    // shows that the coroutine came back.
    auto pool_thread = co_await runtime::blocking::run([] { return std::this_thread::get_id(); });
    same = same && pool_thread != start && std::this_thread::get_id() == start;
    // The body carries a hash of the thread id, so the client can compare threads across requests
    // and connections.
    co_return Response::text(200, same ? std::to_string(std::hash<std::thread::id>{}(start)) : "moved");
  });
  constexpr unsigned kLoops = 4;
  test::InProcessServer server(std::move(r), {}, kLoops);
  std::vector<std::unique_ptr<RawClient>> clients;
  // Eight connections for four loops.
  for (unsigned i = 0; i < 2 * kLoops; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
  std::vector<std::string> thread_of(clients.size());
  for (int round = 0; round < 3; ++round) {
    // All requests go out before the first answer is read, so the connections are busy at the same
    // time.
    for (auto& c : clients) ASSERT_TRUE(c->send(post("/where", "here")));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto res = clients[i]->read_response();
      ASSERT_TRUE(res);
      ASSERT_NE(res->body, "moved");
      // The first round notes the thread of each connection, and the later rounds must meet the
      // same one.
      if (round == 0) thread_of[i] = res->body;
      EXPECT_EQ(res->body, thread_of[i]) << "connection " << i << " changed threads";
    }
  }
  // Four different threads among the eight connections means that every loop was given at least
  // one.
  EXPECT_EQ(std::set<std::string>(thread_of.begin(), thread_of.end()).size(), kLoops);
}

}  // namespace
}  // namespace kw::test
