/*
 * Runs a child process with its output piped into memory. The constructor forks and starts one
 * reader thread per pipe; the readers append to out_ and err_ under mutex_ and signal changed_,
 * which wakes the waiting methods. exit_ is filled once, when running reaps the child, and is not
 * covered by the mutex, so the methods that signal or wait for the child belong on one thread.
 * Socket and directory helpers complete the set.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace kw::test {

namespace {

// Later steps win: inherited variables, then the removal of the log settings, then unset, then
// env. A name in both unset and env therefore ends up set.
std::map<std::string, std::string> build_env(const ServerOptions& o) {
  std::map<std::string, std::string> env;
  if (!o.clean_env) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      // Splitting at the first equals sign keeps later ones in the value: "A=b=c" becomes A with
      // "b=c".
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  if (!o.inherit_log_env) {
    env.erase("KOMPASSWERFT_LOG");
    env.erase("NO_COLOR");
  }
  for (const auto& name : o.unset) env.erase(name);
  for (const auto& [k, v] : o.env) env[k] = v;
  return env;
}

}  // namespace

ServerProcess::ServerProcess(ServerOptions options) {
  // Everything the child needs is allocated before fork, because another thread may hold the
  // allocator's lock at that moment. The pointer arrays refer into these strings, so the strings
  // must not change afterwards.
  std::vector<std::string> argv_s;
  argv_s.push_back(options.binary.string());
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (const auto& [k, v] : build_env(options)) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string workdir = options.workdir.string();

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original descriptors out of the new program; the dup2 copies do not
  // inherit the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t none;
    // A blocked mask and ignored signals survive exec, so they are reset; otherwise SIGTERM from a
    // test might never reach the program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // Failures after fork can only be reported by exit code: 126 for the working directory, 127
    // when exec fails.
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Set before the threads start, since each reader decrements it. The parent's write ends are
  // closed by now; if they stayed open, the readers would never see end of file.
  open_pipes_ = 2;
  out_reader_ = std::thread([this, fd = out_pipe[0]] { reader(fd, &out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { reader(fd, &err_); });
}

ServerProcess::~ServerProcess() {
  // An unreaped child is killed and waited for first, because joining needs the readers to reach
  // end of file.
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ServerProcess::reader(int fd, std::string* into) {
  char buf[8192];
  while (true) {
    // The blocking read happens without the lock, so the buffers stay available to waiting tests.
    // Zero means end of file.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into->append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  --open_pipes_;
  changed_.notify_all();
}

bool ServerProcess::wait_for(const std::string* buffer, std::string_view text,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait also ends once both pipes are closed, so a text that can no longer come does not cost
  // the whole timeout. The second search tells the two outcomes apart. Searching the whole buffer
  // finds a text split across two reads.
  return changed_.wait_for(lock, timeout, [&] {
    return strip_ansi(*buffer).find(text) != std::string::npos || open_pipes_ == 0;
  }) && strip_ansi(*buffer).find(text) != std::string::npos;
}

bool ServerProcess::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(&out_, text, timeout);
}

bool ServerProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(&err_, text, timeout);
}

std::string ServerProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ServerProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::vector<std::string> ServerProcess::stdout_lines() const {
  std::string text = strip_ansi(stdout_text());
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line, while an empty line in between is kept: "a\n\nb\n" gives
  // "a", "" and "b".
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

void ServerProcess::send_signal(int sig) {
  // After reaping, the kernel may give the pid to another process, so nothing is sent then.
  if (!exit_) ::kill(pid_, sig);
}

bool ServerProcess::running() {
  if (exit_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs. A child can be reaped only once, hence the status is
  // stored for later calls.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    exit_ = s;
    return false;
  }
  return true;
}

std::optional<ExitStatus> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The child is polled before the deadline is checked, so even a zero timeout looks once.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return exit_;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // The search starts after the "[", which itself lies in the range of final bytes. In
      // ESC[32mready, j stops at "m" and the loop continues with "r". An unfinished sequence drops
      // the rest of the text.
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("could not listen on a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

// The temporary listener closes its socket after the port has been read, which frees the port for
// the caller.
std::uint16_t free_port() { return LoopbackListener(1).port(); }

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("kw-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // Returns false for a directory that already exists, so one made by somebody else is never
    // adopted and later deleted.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kw::test
