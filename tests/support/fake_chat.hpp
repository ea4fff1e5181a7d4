#pragma once
// A loopback stand-in for a chat-completions service. It records every
// request (method, target, headers, body) and answers from a script; a
// request may be held until the test releases it, so a test can wait on a
// trigger instead of a clock. The TLS variant presents a certificate made at
// start with a throwaway key, which no client that checks certificates
// accepts.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kw::test {

struct FakeReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  std::string body;
  bool hold = false;  // answer only once release() is called
  bool keep_alive = false;  // leave the connection open for the next request
  bool drop = false;        // close the connection without answering

  // {"choices":[{"message":{"role":"assistant","content":...}}]} with
  // `content` already in JSON form ("\"Hallo\"", "42", "null").
  static FakeReply completion_json(const std::string& content_json);
  static FakeReply completion(const std::string& text);
  static FakeReply status_only(int status, std::string reason, std::string body);
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string head;  // the request line and header lines, verbatim
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

class FakeChatServer {
 public:
  enum class Transport { Plain, SelfSignedTls };

  explicit FakeChatServer(Transport transport = Transport::Plain);
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for the TLS variant).
  std::string base_url(const std::string& path = "/v1") const;

  // The replies, used in order; the last one repeats for every later request.
  void script(std::vector<FakeReply> replies);
  // Answers every request held so far and every later one at once.
  void release();

  std::vector<RecordedRequest> requests() const;
  // Connections accepted, whether or not a request was read on them.
  std::size_t connections() const;
  // Waits until at least `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);
  FakeReply next_reply();

  Transport transport_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<FakeReply> script_;
  FakeReply last_ = FakeReply::completion("ok");
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::vector<int> open_fds_;  // shut down at the end, so no kept-alive worker waits on
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kw::test
