#include "util/fd.hpp"

#include <unistd.h>

namespace kw::util {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool Fd::close() noexcept {
  if (fd_ < 0) return true;
  return ::close(release()) == 0;
}

}  // namespace kw::util
