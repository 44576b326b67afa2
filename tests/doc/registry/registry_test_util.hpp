// Helpers shared by the registry replica tests: a wall clock the test moves,
// short builders for rows and operations, and a log sink that keeps the
// lines written while a test runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/log/filter.hpp"
#include "base/log/line_writer.hpp"
#include "base/log/setup.hpp"
#include "base/log/subscriber.hpp"
#include "doc/registry/doc.hpp"

namespace tessarin::registry::testing {

struct ManualWall {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'700'000'000'000);
  WallClock clock() const {
    return [now = now] { return *now; };
  }
  void set(std::int64_t ms) const { *now = ms; }
  void advance(std::int64_t ms) const { *now += ms; }
};

inline json::Value js(std::string_view text) { return *json::parse(text); }

inline FieldMap fields(std::string_view object_text) {
  FieldMap out;
  json::Value value = js(object_text);
  for (auto& m : value.as_object().entries) out.insert_or_assign(m.key, m.value);
  return out;
}

inline RowOp op(std::string kind, std::string id, RowOpKind what, std::string hlc,
                std::optional<FieldMap> set = std::nullopt, std::optional<ClockMap> clocks = std::nullopt) {
  return RowOp{.kind = std::move(kind), .id = std::move(id), .op = what, .set = std::move(set), .hlc = std::move(hlc),
               .clocks = std::move(clocks)};
}

inline std::string stamp(std::int64_t ms, std::uint32_t counter = 0, std::string device = "d") {
  return format_clock_text(ms, counter, device);
}

// Keeps every log line written in this process from the first use on.
class LogCapture final : public log::LineWriter {
public:
  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      std::shared_ptr<log::LineWriter> writer(c, [](log::LineWriter*) {});
      log::install_subscriber(std::make_unique<log::Subscriber>(
          *log::Filter::parse("info"), std::vector<log::Output>{log::Output{writer, false, "capture"}}));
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

}  // namespace tessarin::registry::testing
