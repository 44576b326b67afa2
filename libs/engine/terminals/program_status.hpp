// What programs in a terminal say about themselves: the OSC 7501 reports
// ("ESC ] 7501 ; key=value:... BEL"), the status query ("7501;?"), the
// shell's prompt mark ("133;A") and a full reset ("ESC c"), found by a
// byte scanner that never changes the output; and the per-terminal store
// of reports the activity list is chosen from.
//
// A scanner belongs to one terminal and is used under that terminal's lock.
// `detect_program_status` is a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime/clock.hpp"
#include "doc/registry/row_forms.hpp"

namespace tessarin::engine::terminals {

using registry::ProgramState;
using registry::ProgramStatus;
using registry::ProgramWaitKind;
using registry::UtcTime;

inline constexpr std::size_t osc_limit = 4096;
inline constexpr std::size_t report_limit = 256;
inline constexpr std::uint32_t replies_per_window = 8;
inline constexpr auto reply_window = std::chrono::seconds(10);
// What a terminal answers a status query with, on the program's input.
inline constexpr std::string_view status_query_reply =
    "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x1b\\";

// A report with the state "clear": the stored report of that id goes.
struct ClearReport {
  std::string id;
  friend bool operator==(const ClearReport&, const ClearReport&) = default;
};
using StatusPayload = std::variant<ProgramStatus, ClearReport>;

// The pairs after "7501;"; nothing when the payload is rejected.
std::optional<StatusPayload> detect_program_status(std::string_view payload);

// Lower wins when reports are compared: blocked, working, error, done, idle.
int state_rank(ProgramState state);

struct StoredReport {
  ProgramStatus report;
  UtcTime updated_at;
  std::uint64_t recency = 0;
};

// What one batch of output held.
struct ScanOutcome {
  std::uint32_t queries = 0;
  bool changed = false;
};

class ProgramStatusScanner {
public:
  // Every byte of one batch, in order; `now` stamps reports stored by it
  // (cut to whole milliseconds).
  ScanOutcome scan(std::string_view batch, UtcTime now);
  // Removes the idle, working and blocked reports; whether one went.
  bool drop_unfinished();
  const std::map<std::string, StoredReport, std::less<>>& reports() const noexcept { return reports_; }

private:
  enum class State : std::uint8_t { ground, escape, intermediate, osc, osc_escape, string, string_escape };
  void step(unsigned char byte, ScanOutcome& out, UtcTime now);
  void after_escape(unsigned char byte, ScanOutcome& out);
  void osc_end(std::size_t terminator, ScanOutcome& out, UtcTime now);
  bool store(ProgramStatus report, UtcTime now);

  State state_ = State::ground;
  std::string osc_;
  bool overflow_ = false;
  std::map<std::string, StoredReport, std::less<>> reports_;
  std::uint64_t recency_ = 0;
};

// The rate limit of query replies: at most 8 in a window of 10 s that
// starts again at the first reply after it ran out.
class ReplyWindow {
public:
  explicit ReplyWindow(rt::Instant start) : start_(start) {}
  // Whether a reply may go now (and counts it when so).
  bool allow(rt::Instant now);

private:
  rt::Instant start_;
  std::uint32_t count_ = 0;
};

}  // namespace tessarin::engine::terminals
