// A wall clock that a test sets, back as well as forward, for an engine
// program it starts: libfaketime (Debian package faketime, which
// scripts/setup installs) preloaded into the child makes its wall clock the
// real time plus an offset the test writes into a file, read at every
// reading of the clock. The monotonic clock is left alone, as a clock set by hand, by
// time sync or by a restored snapshot leaves it.
//
// The offset stays at zero or above: a test that sets the clock back starts
// it ahead. libfaketime moves a timer file armed at an absolute time by the
// offset too, so under a negative one the event loop's "due now" timer (an
// absolute 1 ns) lies an offset's size ahead and the child's timers stall.
//
// Header-only; one object per test, used from the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/fs/atomic_write.hpp"
#include "support/required_program.hpp"

namespace tessarin::test {

class FakeWallClock {
public:
  static std::filesystem::path library() { return "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"; }
  // Why a test cannot set a child's clock here; none when it can.
  static std::optional<std::string> missing() { return missing_file(library(), "libfaketime (package faketime)"); }

  // The offset lives in `file`; it starts at `offset`.
  explicit FakeWallClock(std::filesystem::path file, std::chrono::seconds offset = {}) : file_(std::move(file)) {
    set_offset(offset);
  }

  // The child's wall clock reads the real time plus `offset` from now on.
  void set_offset(std::chrono::seconds offset) {
    EXPECT_GE(offset.count(), 0) << "start the clock ahead instead";
    offset_ = offset;
    const auto n = offset.count();
    (void)fs::write_file_atomic(file_, (n < 0 ? "" : "+") + std::to_string(n) + "\n");
  }
  std::chrono::seconds offset() const { return offset_; }
  // The child's wall clock now.
  std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now() + offset_; }

  // The variables that give a child this clock. The sanitizer's runtime
  // then is not the first library loaded, which it allows when told.
  void add_to(std::map<std::string, std::string>& env) const {
    env["LD_PRELOAD"] = library().string();
    env["FAKETIME_TIMESTAMP_FILE"] = file_.string();
    env["FAKETIME_NO_CACHE"] = "1";
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    std::string asan = env::Environment::from_process().raw("ASAN_OPTIONS").value_or("");
    env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  }

private:
  std::filesystem::path file_;
  std::chrono::seconds offset_{};
};

}  // namespace tessarin::test
