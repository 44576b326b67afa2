// `LimitResumes`: the store of turns an agent stopped at a provider's usage
// limit, one pending resume per chat, kept in `limit-resumes.json` in the
// data folder.
//
// The file: one JSON object, the chat ids in ascending byte order, each
// holding a `LimitResumeEntry` in the member order below; pretty-printed
// (two spaces, ": "). Times are RFC 3339 in UTC with "Z". Reading requires
// "messageId", "harness", "stoppedAt" and "state"; the other members
// default (absent "resumes" 0, "lookedUp"/"fromText" false) and unknown
// members are ignored. Saving replaces the file atomically. A file that
// cannot be read or is not of this form is set aside beside it
// ("limit-resumes.json.unreadable") with a warning and the store starts
// empty: a torn file never stops the engine, and it is kept for a look.
//
// Concurrency: one store per engine, shared by handle; every operation takes
// the store's own mutex, and saving writes the file under it (a small file),
// so saves never cross. Blocking calls (they write the file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "doc/records/run_request.hpp"
#include "doc/records/turn_outcome.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::engine::sessions {

using doc::LimitResumeState;
using doc::LimitWait;
using proto::UtcTime;

// The saved form of one pending resume.
struct LimitResumeRecord {
  std::string message_id;
  doc::HarnessKind harness = doc::HarnessKind::ClaudeCode;
  UtcTime stopped_at;
  std::optional<UtcTime> resets_at;
  LimitResumeState state = LimitResumeState::Waiting;
  std::uint32_t resumes = 0;
  bool looked_up = false;
  std::vector<std::string> attachments;
  bool from_text = false;
  std::optional<UtcTime> resuming_since;
  friend bool operator==(const LimitResumeRecord&, const LimitResumeRecord&) = default;
};
TESSARIN_JSON_RECORD(LimitResumeRecord, "LimitResumeEntry",
  (message_id, "messageId", required),
  (harness, "harness", required),
  (stopped_at, "stoppedAt", required),
  (resets_at, "resetsAt", default_absent, write_null),
  (state, "state", required),
  (resumes, "resumes", defaulted),
  (looked_up, "lookedUp", defaulted),
  (attachments, "attachments", defaulted, skip_default),
  (from_text, "fromText", defaulted),
  (resuming_since, "resumingSince", default_absent));

// A pending resume with the marks the runtime keeps in memory only.
struct LimitResumeEntry {
  LimitResumeRecord saved{};
  // Which resume attempt dispatched it, set by the resume task.
  std::optional<std::uint64_t> episode{};
  // The start accepted the attempt.
  bool dispatched = false;
  // A newer message's start is superseding the entry.
  bool in_flight = false;
};

class LimitResumes {
public:
  // The store of `path`'s entries; empty when the file is missing
  // (silently) or unreadable (set aside, with a warning).
  static std::shared_ptr<LimitResumes> load(std::filesystem::path path);
  // An empty store saving to `path`.
  explicit LimitResumes(std::filesystem::path path);
  LimitResumes(const LimitResumes&) = delete;
  LimitResumes& operator=(const LimitResumes&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // A copy of the chat's entry.
  std::optional<LimitResumeEntry> get(std::string_view chat_id) const;
  std::map<std::string, LimitResumeEntry, std::less<>> entries() const;
  // The chat's wait as its status shows it: none without an entry, or when
  // the entry is resuming or in flight.
  std::optional<LimitWait> wait_of(std::string_view chat_id) const;

  // Puts the chat's entry (replacing any) and saves.
  void put(std::string chat_id, LimitResumeRecord record);
  // Changes the chat's entry under the lock when it exists and `change`
  // says so (returns true); saves when the saved part changed. False when
  // there is no entry or `change` declined.
  bool update(std::string_view chat_id, const std::function<bool(LimitResumeEntry&)>& change);
  // Removes the chat's entry and saves; its resume count plus one, 0 when
  // there was none.
  std::uint32_t take(std::string_view chat_id);
  // Removes the chat's entry when `which` says so, and saves; whether it did.
  bool remove_if(std::string_view chat_id, const std::function<bool(const LimitResumeEntry&)>& which);
  // Removes every entry and saves.
  void clear();
  // The start's check of a resume attempt: when the chat's entry carries
  // this episode and is not in flight, marks it dispatched and says true.
  bool confirm_dispatch(std::string_view chat_id, std::uint64_t episode);

  // Writes the whole store now (each change already did); false on failure
  // (logged "saving limit resumes failed"; the entries stay in memory).
  bool save();

private:
  bool save_locked();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::map<std::string, LimitResumeEntry, std::less<>> entries_;  // under mutex_
};

// The text of the file for these records.
std::string limit_resumes_text(const std::map<std::string, LimitResumeRecord>& records);

}  // namespace tessarin::engine::sessions
