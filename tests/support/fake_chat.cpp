/*
 * Runs a small HTTP/1.1 server on threads: one acceptor, plus one worker for each accepted
 * connection. A worker parses a request, takes the next scripted reply, records the request, waits
 * if the reply is held, and then answers or drops the connection. The script, the records, the
 * open descriptors and the two flags are shared under mutex_, and changed_ signals new requests,
 * release and shutdown. The destructor depends on a strict order: wake held workers, end the
 * acceptor, unblock reading workers, then join them.
 */
#include "support/fake_chat.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace kw::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Escapes only quotes and backslashes, so text with line breaks or other control characters has to
// go through completion_json() already escaped.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

FakeReply FakeReply::completion_json(const std::string& content_json) {
  FakeReply r;
  // The content is pasted in unquoted, which lets a test send a number or null where a string is
  // usual.
  r.body = R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)" + content_json +
           R"(},"finish_reason":"stop"}],"usage":{"total_tokens":3}})";
  return r;
}

FakeReply FakeReply::completion(const std::string& text) { return completion_json(json_string(text)); }

FakeReply FakeReply::status_only(int status, std::string reason, std::string body) {
  FakeReply r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// A server context with a fresh self-signed certificate for 127.0.0.1.
struct FakeChatServer::Tls {
  SSL_CTX* ctx = nullptr;

  Tls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test key");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Backdated by a minute so the certificate is already valid at the first handshake; it lapses
    // an hour after it is made.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // Issuer equal to subject makes it self-signed. Both names must be set before X509_sign(),
    // because the signature covers them.
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      throw std::runtime_error("cannot set up the test TLS context");
    // The context holds its own references to the certificate and key, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~Tls() { SSL_CTX_free(ctx); }
};

FakeChatServer::FakeChatServer(Transport transport) : transport_(transport) {
  if (transport_ == Transport::SelfSignedTls) tls_ = std::make_unique<Tls>();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("bind");
  // The address was bound with port 0, so the port chosen by the kernel has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because the thread uses the listening socket, the wake pipe and tls_ without
  // taking the lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeChatServer::~FakeChatServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a held worker cannot miss it between testing its condition and
    // going to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  // Once the acceptor has ended, workers_ no longer grows and no new descriptor appears, which the
  // steps below rely on.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Only shut down, not closed: this wakes a worker blocked in a read, and the worker still
    // closes its own descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, since a finishing worker needs it in cleanup.
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeChatServer::base_url(const std::string& path) const {
  return std::string(transport_ == Transport::Plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

void FakeChatServer::script(std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces what is left of an earlier script. With an empty list, last_ goes on being sent.
  script_.assign(replies.begin(), replies.end());
}

void FakeChatServer::release() {
  {
    std::lock_guard lock(mutex_);
    // Stays set for good, so later replies marked hold no longer wait.
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeChatServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeChatServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeChatServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

FakeReply FakeChatServer::next_reply() {
  std::lock_guard lock(mutex_);
  if (!script_.empty()) {
    // With a script of A and B, three requests get A, B, B. Parallel connections share this one
    // queue, in the order their workers reach it.
    last_ = script_.front();
    script_.pop_front();
  }
  return last_;
}

void FakeChatServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so shutdown wins over a connection that is still waiting.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the worker is stored, so the descriptor is listed before that worker's cleanup
    // can try to erase it.
    std::lock_guard lock(mutex_);
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeChatServer::serve(int fd) {
  SSL* ssl = nullptr;
  auto cleanup = [&] {
    if (ssl) SSL_free(ssl);
    // Erased and closed under one lock, so the destructor cannot shut down a number that the
    // system has since given to another descriptor.
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate usually ends here: connections() has counted it, but
    // requests() shows nothing.
    if (SSL_accept(ssl) != 1) return cleanup();
  }
  auto read_some = [&](char* buf, int n) -> long {
    if (ssl) return SSL_read(ssl, buf, n);
    return ::recv(fd, buf, static_cast<std::size_t>(n), 0);
  };
  auto write_all = [&](std::string_view data) {
    while (!data.empty()) {
      long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  };

  std::string in;
  char buf[16384];
  for (;;) {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      long n = read_some(buf, sizeof buf);
      if (n <= 0) return cleanup();
      in.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    // The extra 2 keeps the line break of the last header, so the loop below finds an end for each
    // line.
    req.head = in.substr(0, head_end + 2);
    std::size_t line_end = req.head.find("\r\n");
    std::string line = req.head.substr(0, line_end);
    // For "POST /v1/x HTTP/1.1" the spaces are at 4 and 10, so the target is the 5 characters from
    // 5.
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    for (std::size_t at = line_end + 2; at < req.head.size();) {
      std::size_t end = req.head.find("\r\n", at);
      std::string h = req.head.substr(at, end - at);
      auto colon = h.find(':');
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (iequals(name, "content-length")) content_length = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
      at = end + 2;
    }
    // May already hold more than this body: with a length of 5 and 9 bytes here, 4 go back into
    // in.
    std::string body = in.substr(head_end + 4);
    while (body.size() < content_length) {
      long n = read_some(buf, sizeof buf);
      if (n <= 0) return cleanup();
      body.append(buf, static_cast<std::size_t>(n));
    }
    // Whatever follows belongs to the next request on this connection.
    in = body.substr(content_length);
    body.resize(content_length);
    req.body = std::move(body);
    // Chosen before the request is recorded, so a test woken by wait_for_requests() can call
    // script() without changing the replies to the requests it waited for.
    FakeReply reply = next_reply();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(req));
    }
    changed_.notify_all();
    // The request is already recorded, so a test can wait for its arrival and only then call
    // release(). Shutdown also ends the wait.
    if (reply.hold) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_ || stopping_; });
    }
    if (reply.drop) return cleanup();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // Added to each reply, so the scripted headers should not carry a length of their own.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += reply.keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
    write_all(out);
    write_all(reply.body);
    if (!reply.keep_alive) break;
  }
  if (ssl) SSL_shutdown(ssl);
  cleanup();
}

}  // namespace kw::test
