#pragma once
// An owned file descriptor, closed when its owner goes away.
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

}  // namespace kw::util
