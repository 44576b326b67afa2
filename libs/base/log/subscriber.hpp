// The logging setup of a process: one filter and the outputs every passing
// event is written to, each output one line per event, with or without
// colour codes.
//
// A Subscriber is immutable after construction and safe for concurrent use;
// its writers serialise their own lines.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/filter.hpp"
#include "base/log/line_writer.hpp"
#include "base/log/log.hpp"

namespace tessarin::log {

struct Output {
  std::shared_ptr<LineWriter> writer;
  bool colour = false;
  std::string name;  // named in the report when a line cannot be written
};

using TimeSource = std::chrono::system_clock::time_point (*)();

class Subscriber {
public:
  Subscriber(Filter filter, std::vector<Output> outputs,
             TimeSource now = [] { return std::chrono::system_clock::now(); }, int error_fd = 2);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }

  // Writes the event to every output without consulting the filter. A line
  // an output cannot take is dropped and reported on `error_fd`.
  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) const;

  const Filter& filter() const noexcept { return filter_; }
  std::span<const Output> outputs() const noexcept { return outputs_; }

private:
  Filter filter_;
  std::vector<Output> outputs_;
  TimeSource now_;
  int error_fd_;
};

}  // namespace tessarin::log
