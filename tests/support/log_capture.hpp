// The log lines of a test program: installs the process's one subscriber (at
// info level, or the filter the first caller names) on first use and keeps
// every line written from then on.
//
// Header-only, shared by the test programs of every module. Safe from any
// thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/line_writer.hpp"
#include "base/log/setup.hpp"
#include "base/log/subscriber.hpp"

namespace tessarin::test {

class LogCapture final : public log::LineWriter {
public:
  static LogCapture& instance(std::string_view filter = "info") {
    static LogCapture* capture = [filter] {
      auto* c = new LogCapture;
      std::shared_ptr<log::LineWriter> writer(c, [](log::LineWriter*) {});
      log::install_subscriber(std::make_unique<log::Subscriber>(
          *log::Filter::parse(filter), std::vector<log::Output>{log::Output{writer, false, "capture"}}));
      return c;
    }();
    return *capture;
  }
  Result<void> write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return {};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> lines_with(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tessarin::test
