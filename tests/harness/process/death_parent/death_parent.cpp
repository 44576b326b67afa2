// A parent for the parent-death tests: starts `sleep` with the process
// layer from a thread that ends right after, prints the child's pid and
// waits to be killed. "stays" starts a child that outlives its parent.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "harness/process/child.hpp"
#include "harness/process/command.hpp"

using namespace tessarin::harness::process;

int main(int argc, char** argv) {
  const bool stays = argc > 1 && std::string_view(argv[1]) == "stays";
  std::optional<Child> child;
  // The forking thread is gone before the parent is killed: the child must
  // not go with it.
  std::thread([&] {
    Command sleep("sleep", tessarin::env::Environment::from_process());
    sleep.arg("300");
    sleep.stdin_mode = Stdio::null;
    sleep.dies_with_engine = !stays;
    if (auto started = spawn(sleep)) child.emplace(std::move(*started));
  }).join();
  if (!child || !child->pid()) return 1;
  std::printf("%d\n", static_cast<int>(*child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
