// A child's output read ahead of its session, one item per line: the line,
// the end of the stream, or the read error that ended it. The reader task
// fills a channel the session waits on beside its other sources.
//
// One reader task per pipe; the channel carries the items to one session.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/runtime/channel.hpp"
#include "harness/lines/lossy_lines.hpp"

namespace tessarin::harness {

struct LineEnd {};
struct LineError {
  Error error;
};
using LineItem = std::variant<std::string, LineEnd, LineError>;

// Reads lines until the end or an error (each sent as the last item), or
// until the receiver is gone.
rt::Awaitable<void> read_lines(std::unique_ptr<LossyLines> lines, rt::Sender<LineItem> out);

}  // namespace tessarin::harness
