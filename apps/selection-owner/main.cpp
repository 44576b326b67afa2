// selection-owner: holds the X11 CLIPBOARD selection of one display for the
// desktop automation tool, which hands it the content on an inherited
// descriptor and learns the outcome from the exit code and a record file.
// It reads no arguments and writes nothing to its standard streams.
#include <csignal>

#include "base/env/environment.hpp"
#include "selection-owner/run.hpp"

int main() {
  // A broken X connection then shows as a connection error and ends serving.
  std::signal(SIGPIPE, SIG_IGN);
  return tessarin::selection_owner::run_selection_owner(tessarin::env::Environment::from_process());
}
