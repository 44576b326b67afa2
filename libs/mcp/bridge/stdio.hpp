// One end of the bridge's standard input or output. A pipe or socket is
// driven by the runtime's reactor (no thread hand-off per read or write);
// anything else (a regular file, which epoll refuses, a terminal, the null
// device) is read and written on the blocking pool.
//
// Used by one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/task.hpp"

namespace tessarin::mcp::bridge {

class StdioEnd {
public:
  // Takes a duplicate of `fd`; the original stays open.
  StdioEnd(const rt::Executor& executor, int fd);
  ~StdioEnd();
  StdioEnd(const StdioEnd&) = delete;
  StdioEnd& operator=(const StdioEnd&) = delete;

  // The next bytes; nullopt at the end of input or when reading failed.
  rt::Awaitable<std::optional<std::string>> read_some();
  // Every byte of `bytes`; false when writing failed.
  rt::Awaitable<bool> write_all(std::string_view bytes);

private:
  struct Reactor;
  int fd_;
  std::unique_ptr<Reactor> reactor_;  // null: the blocking pool
};

}  // namespace tessarin::mcp::bridge
