// A malloc counter to preload into the server for the allocations-per-request
// figure: every allocation through malloc, calloc, realloc or the aligned
// forms (operator new ends in malloc) counts one. SIGUSR2 writes the count so
// far, as decimal text, to the file named by MALLOC_COUNT_FILE.
//   LD_PRELOAD=bench_malloc_count.so MALLOC_COUNT_FILE=/tmp/count kompasswerft
// The replacements keep glibc's declarations (noexcept, C linkage).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace {

std::atomic<unsigned long> allocations;
char count_file[4096];

void count() { allocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
  count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* ptr, size_t size) noexcept {
  count();
  return __libc_realloc(ptr, size);
}
void free(void* ptr) noexcept { __libc_free(ptr); }
void* memalign(size_t alignment, size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  count();
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

namespace {

// Only async-signal-safe calls: open, write, close.
void report(int) {
  char digits[32];
  int i = sizeof digits;
  unsigned long n = allocations.load();
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n && i > 0);
  int fd = open(count_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = write(fd, digits + i, sizeof digits - static_cast<size_t>(i));
  close(fd);
}

__attribute__((constructor)) void install() {
  const char* path = getenv("MALLOC_COUNT_FILE");
  if (!path || strlen(path) >= sizeof count_file) return;
  strcpy(count_file, path);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace
