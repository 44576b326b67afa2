#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "harness/process/child.hpp"
#include "harness/process/command.hpp"

namespace tessarin::harness::process {
namespace {

// The environment a child started with `cmd` sees, one "NAME=value" a line.
std::string child_environment(Command cmd) {
  cmd.stdin_mode = Stdio::null;
  cmd.stdout_mode = Stdio::pipe;
  auto child = spawn(cmd);
  EXPECT_TRUE(child) << child.error().chain_text();
  if (!child) return {};
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe.get(), chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  (void)child->wait_blocking();
  return "\n" + out;
}

// The engine's tokens stay in the engine: no child inherits a TESSARIN_
// variable naming a token, while its other variables pass and a command may
// still hand a child such a variable on purpose.
TEST(CommandEnvironment, ChildrenDoNotInheritTheEnginesTokens) {
  ::setenv("TESSARIN_EDGE_TOKEN", "edge-secret", 1);
  ::setenv("TESSARIN_IPC_TOKEN", "ipc-secret", 1);
  ::setenv("TESSARIN_IPC_TOKEN_FILE", "/private/ipc-token", 1);
  ::setenv("TESSARIN_MOCK_DELAY_MS", "7", 1);
  Command cmd("/usr/bin/env", env::Environment::from_process());
  cmd.set_env("TESSARIN_CHILD_TOKEN", "given");
  auto seen = child_environment(cmd);
  ::unsetenv("TESSARIN_EDGE_TOKEN");
  ::unsetenv("TESSARIN_IPC_TOKEN");
  ::unsetenv("TESSARIN_IPC_TOKEN_FILE");
  ::unsetenv("TESSARIN_MOCK_DELAY_MS");

  EXPECT_EQ(seen.find("edge-secret"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("ipc-secret"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\nTESSARIN_IPC_TOKEN_FILE="), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nTESSARIN_MOCK_DELAY_MS=7\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nTESSARIN_CHILD_TOKEN=given\n"), std::string::npos) << seen;
  EXPECT_FALSE(cmd.effective_env("TESSARIN_EDGE_TOKEN").has_value());
}

// A child starts from the environment its command is given, not from the
// process's: a variable only the process has does not reach it.
TEST(CommandEnvironment, ChildrenStartFromTheGivenEnvironment) {
  ::setenv("TESSARIN_ONLY_IN_PROCESS", "process", 1);
  Command cmd("/usr/bin/env", env::Environment::from({{"GIVEN", "base"}, {"TESSARIN_IPC_TOKEN", "ipc-secret"}}));
  cmd.set_env("ADDED", "change");
  auto seen = child_environment(cmd);
  ::unsetenv("TESSARIN_ONLY_IN_PROCESS");

  EXPECT_NE(seen.find("\nGIVEN=base\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nADDED=change\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("TESSARIN_ONLY_IN_PROCESS"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("ipc-secret"), std::string::npos) << seen;
  EXPECT_EQ(cmd.inherited_env("GIVEN"), "base");
  EXPECT_FALSE(cmd.inherited_env("TESSARIN_ONLY_IN_PROCESS").has_value());
}

TEST(CommandEnvironment, EngineSecretNames) {
  EXPECT_TRUE(is_engine_secret("TESSARIN_IPC_TOKEN"));
  EXPECT_TRUE(is_engine_secret("TESSARIN_EDGE_TOKEN"));
  EXPECT_TRUE(is_engine_secret("TESSARIN_REFRESH_TOKEN_PATH"));
  EXPECT_FALSE(is_engine_secret("TESSARIN_DATA_DIR"));
  EXPECT_FALSE(is_engine_secret("GITHUB_TOKEN"));
  EXPECT_FALSE(is_engine_secret("tessarin_ipc_token"));
}

// Descriptors the engine holds without close-on-exec (sockets, as Asio
// opens them) stay in the engine: the child sees its three streams only.
TEST(CommandEnvironment, ChildrenGetNoDescriptorBeyondTheirStreams) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int held = ::fcntl(socket, F_DUPFD, 100);  // well above what ls opens
  ::close(socket);
  ASSERT_GE(held, 100);
  Command cmd("/bin/sh", env::Environment::from_process());
  cmd.args = {"-c", "ls /proc/self/fd"};
  auto seen = child_environment(cmd);
  ::close(held);
  // ls itself opens one descriptor to read the folder.
  std::size_t listed = 0;
  for (std::size_t at = 0; (at = seen.find('\n', at)) != std::string::npos; ++at)
    if (at + 1 < seen.size()) ++listed;
  EXPECT_LE(listed, 4u) << seen;
  EXPECT_EQ(seen.find("\n" + std::to_string(held) + "\n"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tessarin::harness::process
