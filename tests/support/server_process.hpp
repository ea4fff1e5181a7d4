#pragma once
// Starts a program (by default the server binary) as a child process with a
// chosen environment and working directory, captures what it writes, and lets
// a test wait for log lines, send signals and collect the exit status.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kw::test {

using namespace std::chrono_literals;

struct ServerOptions {
#ifdef KW_SERVER_BINARY
  std::filesystem::path binary = KW_SERVER_BINARY;
#else
  std::filesystem::path binary;
#endif
  std::vector<std::string> args;
  // Set on top of the inherited environment (an empty value is set as empty).
  std::map<std::string, std::string> env;
  // Removed from the inherited environment.
  std::vector<std::string> unset;
  // Start from an empty environment instead of this process's one.
  bool clean_env = false;
  // The log filter and NO_COLOR are not inherited unless asked for, so a
  // developer's shell settings never change what a test sees.
  bool inherit_log_env = false;
  // Empty: the current working directory.
  std::filesystem::path workdir;
};

// Exit of a child: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool exited_with(int c) const { return code && *code == c; }
};

class ServerProcess {
 public:
  // Throws std::runtime_error when the process cannot be started.
  explicit ServerProcess(ServerOptions options);
  ~ServerProcess();  // kills the child (SIGKILL) when it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a line of standard output (colour codes removed) contains
  // `text`; true when found. Lines already written count.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 60s);
  // Same for standard error.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = 60s);

  // Everything written so far, as written (colour codes kept).
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Standard output split into lines with colour codes removed.
  std::vector<std::string> stdout_lines() const;

  void send_signal(int sig);
  // Waits for the child to end; nothing when it still runs after `timeout`.
  // Once ended, output has been read to its end.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 30s);
  bool running();

 private:
  void reader(int fd, std::string* into);
  bool wait_for(const std::string* buffer, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_pipes_ = 0;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Removes terminal colour escape sequences (ESC [ ... letter).
std::string strip_ansi(std::string_view text);

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// A socket listening on 127.0.0.1 at a port the kernel chose. Nothing
// accepts on it: a client's connect completes in the kernel and then waits,
// and a server asked to bind the port finds it taken.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const noexcept { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kw::test
