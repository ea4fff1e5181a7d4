#pragma once
// An owned file descriptor, closed when its owner goes away.
#include <cstdint>
#include <utility>

namespace kw::util {

class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership (the caller closes it).
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the one held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and says whether close succeeded (errno tells why not): a
  // written file's last error may only show here.
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// True when every page of `length` bytes of `fd` from `offset` is in the page
// cache, so reading them cannot wait for the disk; false when one is not, or
// when the kernel cannot tell (before Linux 6.5, or the call is filtered).
bool in_page_cache(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

}  // namespace kw::util
