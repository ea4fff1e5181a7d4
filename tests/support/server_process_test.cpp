/*
 * Exercises ServerProcess with short shell scripts in place of the server, and checks that a port
 * from free_port refuses connections.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

ServerOptions shell(std::string script) {
  ServerOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(ServerProcess, CapturesOutputEnvironmentAndExitStatus) {
  TempDir dir;
  auto o = shell("printf '\\033[32mready\\033[0m %s\\n' \"$KW_X\"; pwd; echo oops >&2; "
                 "echo \"log=${KOMPASSWERFT_LOG-unset}\"; exit 3");
  o.env["KW_X"] = "value";
  o.workdir = dir.path();
  ::setenv("KOMPASSWERFT_LOG", "debug", 1);
  // The child copies the environment here, while the log variable is set, so "log=unset" below
  // proves that it was filtered out.
  ServerProcess p(o);
  ::unsetenv("KOMPASSWERFT_LOG");
  EXPECT_TRUE(p.wait_for_log("ready value"));
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(3));
  auto lines = p.stdout_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The temporary path may contain symbolic links, which the shell's pwd resolves.
  EXPECT_EQ(lines[1], std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(lines[2], "log=unset");
  EXPECT_EQ(p.stderr_text(), "oops\n");
  // Both pipes are closed by now, so this returns without using up its timeout.
  EXPECT_FALSE(p.wait_for_log("never written", 100ms));
}

TEST(ServerProcess, DeliversSignals) {
  ServerProcess p(shell("trap 'echo got-term; exit 0' TERM; echo armed; while :; do sleep 0.05; done"));
  // "armed" is printed after the trap is installed; an earlier signal would kill the shell.
  ASSERT_TRUE(p.wait_for_log("armed"));
  EXPECT_FALSE(p.wait_exit(50ms));
  p.send_signal(SIGTERM);
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0));
  // No waiting is needed, as wait_exit has joined the readers.
  EXPECT_TRUE(p.wait_for_log("got-term", 0ms));
}

TEST(FreePort, IsBindable) {
  auto port = free_port();
  EXPECT_GT(port, 0);
  EXPECT_THROW(RawClient{port}, std::runtime_error);  // nothing listens there
}

}  // namespace
}  // namespace kw::test
