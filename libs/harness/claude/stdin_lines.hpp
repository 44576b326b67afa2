// `StdinLines`: every line the engine gives a Claude Code child goes through
// this unbounded queue to the child's one writer task, which writes them
// whole and in order; a close request closes standard input once no OAuth
// refresh is in flight. A session launched to resume a stored conversation
// keeps a replay record of what it queued, for a fresh relaunch.
//
// The session task owns the `StdinLines` with its record; question tasks
// get clones without one. Sending never waits and is safe from any task.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::harness::claude {

// A line without its line end, or (absent) a request to close the input.
struct StdinItem {
  std::optional<std::string> line;
};

class StdinLines {
public:
  StdinLines() = default;
  StdinLines(rt::Sender<StdinItem> sender, bool keep_record);

  // Queues the item (recording a copy first); false once the writer ended.
  bool send(StdinItem item);
  bool send_line(std::string line) { return send(StdinItem{std::move(line)}); }
  // Moves the record out (empty when there was none).
  std::vector<StdinItem> take_record();
  void drop_record() { record_.reset(); }
  bool has_record() const { return record_.has_value(); }
  // A sender for another task, without the record.
  StdinLines clone() const { return StdinLines(sender_, false); }

private:
  rt::Sender<StdinItem> sender_;
  std::optional<std::vector<StdinItem>> record_;
};

// The writer task of one child: owns its standard input.
rt::Awaitable<void> stdin_writer(fs::UniqueFd pipe, rt::Receiver<StdinItem> items, std::filesystem::path credentials,
                                 const rt::Clock& clock);

}  // namespace tessarin::harness::claude
