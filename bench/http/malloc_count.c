// A malloc counter to preload into the server for the allocations-per-request
// figure: every allocation through malloc, calloc, realloc or the aligned
// forms (operator new ends in malloc) counts one. SIGUSR2 writes the count so
// far, as decimal text, to the file named by MALLOC_COUNT_FILE.
//   LD_PRELOAD=malloc_count.so MALLOC_COUNT_FILE=/tmp/count kompasswerft
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* ptr);

static atomic_ulong allocations;
static char count_file[4096];

static void count(void) { atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed); }

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* ptr, size_t size) {
  count();
  return __libc_realloc(ptr, size);
}
void free(void* ptr) { __libc_free(ptr); }
void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  count();
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

// Only async-signal-safe calls: open, write, close.
static void report(int sig) {
  (void)sig;
  char digits[32];
  int i = sizeof digits;
  unsigned long n = atomic_load(&allocations);
  do {
    digits[--i] = (char)('0' + n % 10);
    n /= 10;
  } while (n && i > 0);
  int fd = open(count_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, digits + i, sizeof digits - (size_t)i);
  (void)ignored;
  close(fd);
}

__attribute__((constructor)) static void install(void) {
  const char* path = getenv("MALLOC_COUNT_FILE");
  if (!path || strlen(path) >= sizeof count_file) return;
  strcpy(count_file, path);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, NULL);
}
