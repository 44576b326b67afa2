// The board's disk cache, pull-requests.sqlite3 in the data folder: per
// GitHub account, repository and list key the last page fetched (its items'
// JSON texts in order, cursor, total and fetch time), so the board paints at
// once, also after a restart. Writes also prune: lists older than 30 days,
// all but the 200 latest lists, and items no list names. The store never
// parses an item.
//
// Blocking: call `read` and `write` on the blocking pool. One connection,
// opened on first use and kept, behind a mutex held for each whole
// operation, so operations run one at a time. No failure leaves the store:
// a failed read is "nothing stored", a failed write rolls back and is false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/change_requests/change_request_page.hpp"
#include "api/change_requests/change_request_params.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::sync {
class Connection;
}

namespace tessarin::engine::source_control {

inline constexpr std::string_view change_request_store_file = "pull-requests.sqlite3";
inline constexpr int change_request_store_version = 3;

struct CachedChangeRequestPage {
  std::vector<std::string> items;  // JSON texts in page order
  std::int64_t fetched_at = 0;     // ms since the Unix epoch
  std::optional<std::string> next_cursor;
  std::optional<std::int64_t> total_count;
};

struct ChangeRequestPageWrite {
  std::string account;
  std::string repository;
  std::string filter;
  std::int64_t fetched_at = 0;
  std::optional<std::string> next_cursor;
  std::optional<std::int64_t> total_count;
  std::vector<std::pair<std::string, std::string>> items;  // (url, JSON text) in page order
};

// "authored", "all", "reviewing", alone for open lists, with ":closed" or
// ":any" for the other states.
std::string filter_key(api::ChangeRequestFilter filter, api::ChangeRequestStateFilter state);

// Open keeps open items, Closed closed and merged ones, All every item.
bool state_matches(api::ChangeRequestStateFilter filter, api::PullRequestState state);

class ChangeRequestStore {
public:
  // Touches no file; `clock` gives the pruning's now and must outlive it.
  ChangeRequestStore(std::filesystem::path path, const rt::Clock& clock);
  ~ChangeRequestStore();
  ChangeRequestStore(const ChangeRequestStore&) = delete;
  ChangeRequestStore& operator=(const ChangeRequestStore&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  std::optional<CachedChangeRequestPage> read(const std::string& account, const std::string& repository,
                                              const std::string& filter);
  bool write(const ChangeRequestPageWrite& page);

private:
  sync::Connection* connection();  // null when the file cannot be opened; mutex_ held

  std::filesystem::path path_;
  const rt::Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<sync::Connection> connection_;
};

}  // namespace tessarin::engine::source_control
