/*
 * Reads and writes HTTP/1.1 over one blocking socket. Incoming bytes enter through fill(), which
 * appends them to buffer_; the reading calls cut what they need from the front, so the start of a
 * pipelined answer stays for the next read. A timeout becomes one deadline at the start of a call
 * and is shared by its fill() calls, so a slow trickle of bytes cannot stretch it. Once the stream
 * has ended eof_ stays set, but buffered bytes can still be read.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <stdexcept>

namespace kw::test {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RawResponse::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

RawClient::RawClient(std::uint16_t port, std::string host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    throw std::runtime_error("cannot resolve " + host);
  // A name can resolve to several addresses, such as IPv6 and IPv4 for localhost; the first that
  // accepts is kept.
  for (auto* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
  // Sends small pieces at once instead of letting the kernel hold them back to merge with later
  // ones.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with descriptor -1, so its destructor closes nothing.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a signal that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::answered_early() {
  if (!buffer_.empty() || eof_) return true;
  pollfd p{fd_, POLLIN, 0};
  // poll() also reports a close or an error as ready, and nothing is consumed by asking.
  return ::poll(&p, 1, 0) > 0;
}

std::string RawClient::read_raw(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline) > 0) {
  }
  // Includes bytes left over from earlier reads, and returns what has come even when the time ran
  // out.
  return std::exchange(buffer_, std::string());
}

long RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return 0;
  while (true) {
    // Worked out again on each pass, so interruptions do not extend the wait. Fractions are cut:
    // with 0.6 ms left this is 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // A reset is treated like an orderly close and gives 0; -1 is left for an expired deadline
      // or a failed poll().
      eof_ = true;
      return 0;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return n;
  }
}

std::optional<RawResponse> RawClient::read_response(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  // Nothing is taken from buffer_ until the head is complete, so after a timeout here a later call
  // can carry on.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (fill(deadline) <= 0) return std::nullopt;

  RawResponse r;
  std::string_view head_text(buffer_.data(), end);
  auto line_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, line_end);
  auto sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  r.version = std::string(status_line.substr(0, sp1));
  auto sp2 = status_line.find(' ', sp1 + 1);
  // Without a reason phrase, as in "HTTP/1.1 200", sp2 is npos; the length is then huge and
  // substr() cuts it to the end of the line, giving 200.
  r.status = std::atoi(std::string(status_line.substr(sp1 + 1, sp2 - sp1 - 1)).c_str());
  if (sp2 != std::string_view::npos) r.reason = std::string(status_line.substr(sp2 + 1));
  std::size_t pos = line_end == std::string_view::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    auto e = head_text.find("\r\n", pos);
    if (e == std::string_view::npos) e = head_text.size();
    auto line = head_text.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    pos = e + 2;
  }
  buffer_.erase(0, end + 4);

  // These answers end at the head even if they name a length. After a 100, the final answer is
  // left for the next call.
  bool no_body = head || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (no_body) return r;
  auto te = r.header("transfer-encoding");
  // Tested before Content-Length, so chunked framing wins when both headers are present.
  if (te && te->find("chunked") != std::string::npos) {
    while (true) {
      std::size_t le;
      while ((le = buffer_.find("\r\n")) == std::string::npos)
        if (fill(deadline) <= 0) return std::nullopt;
      // The size is hexadecimal: "1a" means 26 bytes. Parsing stops at a semicolon, so chunk
      // extensions are skipped, and a line that does not start with a number throws.
      std::size_t size = std::stoul(buffer_.substr(0, le), nullptr, 16);
      buffer_.erase(0, le + 2);
      if (size == 0) {
        // Trailers end with an empty line.
        while ((le = buffer_.find("\r\n")) != 0) {
          // The loop condition also holds when no line break has come yet, so that case must fetch
          // more before anything is erased.
          if (le == std::string::npos) {
            if (fill(deadline) <= 0) return std::nullopt;
            continue;
          }
          buffer_.erase(0, le + 2);
        }
        buffer_.erase(0, 2);
        return r;
      }
      // The 2 is the line break after the data: for a chunk of 5, wait for 7 bytes, keep 5 and
      // erase 7.
      while (buffer_.size() < size + 2)
        if (fill(deadline) <= 0) return std::nullopt;
      r.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }
  if (auto cl = r.header("content-length")) {
    std::size_t len = std::stoull(*cl);
    // Bytes beyond the length stay in buffer_ as the start of the next answer.
    while (buffer_.size() < len)
      if (fill(deadline) <= 0) return std::nullopt;
    r.body = buffer_.substr(0, len);
    buffer_.erase(0, len);
    return r;
  }
  // No length: the body runs to the end of the connection.
  while (true) {
    long n = fill(deadline);
    // Here the close marks a complete body, while a timeout gives no response.
    if (n == 0) break;
    if (n < 0) return std::nullopt;
  }
  r.body = std::move(buffer_);
  buffer_.clear();
  return r;
}

std::optional<RawResponse> RawClient::request(std::string_view method, std::string_view target,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              std::optional<std::string_view> body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  // An empty body still sends "Content-Length: 0"; only nullopt leaves the header out.
  if (body) req.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  req.append("\r\n");
  if (body) req.append(*body);
  if (!send(req)) return std::nullopt;
  // Returns the first answer, so an interim 1xx is what the caller gets, and the final one needs
  // another read_response().
  return read_response(method == "HEAD");
}

bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Arriving data only fills buffer_ and the wait goes on.
    long n = fill(deadline);
    if (n == 0) return true;
    if (n < 0) return eof_;
  }
}

bool RawClient::wait_received(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes already buffered count, so this can return true without touching the socket.
  while (buffer_.size() < n)
    if (fill(deadline) <= 0) return false;
  return true;
}

std::optional<RawResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::optional<std::string_view> body) {
  // The connection closes on return. A failed connect throws, whereas a missing answer gives
  // nullopt.
  RawClient c(port);
  return c.request(method, target, headers, body);
}

}  // namespace kw::test
