/*
 * Answers one page of a repository's pull requests. After checking the arguments it tries the disk
 * store, if the caller accepts a stored page and the GitHub login is known, and otherwise goes
 * through the request cache with a GitHub search as the fetch. A fetched page is converted for the
 * store and written back under the login. Store trouble does not fail the call: an unusable read
 * falls through to the fetch, and a failed write is just logged.
 */
#include "engine/source_control/change_request_pages.hpp"

#include <limits>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/source_control/change_request_search.hpp"
#include "engine/source_control/github_names.hpp"

namespace tessarin::engine::source_control {

namespace {

// Names the filter inside `list_cache_key`, so two filters must not share a text. The last case
// leaves the switch to the final return, which gives the function a result on each path.
std::string_view filter_variant(api::ChangeRequestFilter filter) {
  switch (filter) {
    case api::ChangeRequestFilter::Authored: return "Authored";
    case api::ChangeRequestFilter::All: return "All";
    case api::ChangeRequestFilter::Reviewing: break;
  }
  return "Reviewing";
}

std::string_view state_variant(api::ChangeRequestStateFilter state) {
  switch (state) {
    case api::ChangeRequestStateFilter::Open: return "Open";
    case api::ChangeRequestStateFilter::Closed: return "Closed";
    case api::ChangeRequestStateFilter::All: break;
  }
  return "All";
}

// Milliseconds since the epoch as a time, when a Timestamp holds it.
std::optional<proto::UtcTime> time_of_ms(std::int64_t ms) {
  // The largest millisecond count whose nanoseconds still fit in 64 signed bits:
  // 9,223,372,036,854. The same bound works for negative times.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > limit || ms < -limit) return std::nullopt;
  return proto::UtcTime{Timestamp(std::chrono::milliseconds(ms))};
}

// Drops the part below a millisecond, so a time read back from the store can differ slightly from
// the one fetched.
std::int64_t ms_of(const proto::UtcTime& time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.at.time_since_epoch()).count();
}

std::unexpected<SourceControlError> failure(SourceControlErrorKind kind) {
  return std::unexpected(SourceControlError{kind});
}

}  // namespace

// Lower-casing lets "Acme/App" and "acme/app" share a key. Authored and open without a cursor
// gives "list:acme/app:Authored:Open:", the first page.
std::string list_cache_key(const api::ListChangeRequestPageParams& params) {
  return "list:" + text::ascii_lower(params.repository) + ":" + std::string(filter_variant(params.filter)) + ":" +
         std::string(state_variant(params.state)) + ":" + params.after.value_or(std::string());
}

// One unreadable item rejects the whole page, which sends the caller on to a fetch rather than
// showing a page with a gap.
std::optional<api::ChangeRequestPage> page_from_store(const CachedChangeRequestPage& stored,
                                                      api::ChangeRequestStateFilter state) {
  api::ChangeRequestPage page;
  for (const auto& text : stored.items) {
    auto item = api::item_from_json_text(text);
    if (!item) return std::nullopt;
    // Items that do not fit the requested state are left out, while cursor and total are passed on
    // as stored, so a page can hold fewer items than were kept.
    if (state_matches(state, item->state)) page.items.push_back(std::move(*item));
  }
  page.next_cursor = stored.next_cursor;
  // A negative total is treated as unknown, since the unsigned cast would turn it into a huge
  // count.
  if (stored.total_count && *stored.total_count >= 0) page.total_count = static_cast<std::uint64_t>(*stored.total_count);
  page.fetched_at = time_of_ms(stored.fetched_at);
  return page;
}

std::optional<ChangeRequestPageWrite> page_to_store(const api::ChangeRequestPage& page, std::string account,
                                                    std::string repository, std::string filter,
                                                    std::int64_t now_ms) {
  // A page without a fetch time is stored as fetched at `now_ms`.
  ChangeRequestPageWrite write{.account = std::move(account),
                               .repository = std::move(repository),
                               .filter = std::move(filter),
                               .fetched_at = page.fetched_at ? ms_of(*page.fetched_at) : now_ms,
                               .next_cursor = page.next_cursor,
                               .total_count = std::nullopt,
                               .items = {}};
  // A total too large for the signed column type is left out instead of wrapping to a negative
  // number.
  if (page.total_count && *page.total_count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    write.total_count = static_cast<std::int64_t>(*page.total_count);
  for (const auto& item : page.items) write.items.push_back(api::to_json_text(item));
  return write;
}

rt::Awaitable<std::expected<api::ChangeRequestPage, SourceControlError>> list_change_request_page(
    SourceControl& source_control, api::ListChangeRequestPageParams params) {
  // Both checks come before the login lookup, so a bad repository name or cursor starts no work.
  if (!is_repository_name(params.repository)) co_return failure(SourceControlErrorKind::UnsupportedRepository);
  if (params.after && !is_page_cursor(*params.after)) co_return failure(SourceControlErrorKind::Decode);

  // Without a login the store is neither read nor written, because its pages are kept per account
  // and there would be no account to file them under.
  auto login = co_await source_control.github_login();
  const auto repository = text::ascii_lower(params.repository);
  const auto disk_filter = filter_key(params.filter, params.state);
  auto& store = source_control.store();
  // `refresh` wins over `cached`: a caller asking for fresh data skips the store even if it
  // accepts stored pages.
  if (params.cached && !params.refresh && login) {
    // Callables are named before the co_await: GCC 12 frees temporaries of
    // an awaited expression too early.
    auto read = [&store, account = *login, repository, disk_filter] {
      return store.read(account, repository, disk_filter);
    };
    auto stored = co_await rt::run_blocking(std::move(read));
    // The outer value says whether the blocking read gave a result, the inner one whether it holds
    // a page.
    if (stored && *stored) {
      if (auto page = page_from_store(**stored, params.state)) co_return std::move(*page);
    }
  }

  auto runner = source_control.runner_handle();
  const auto& clock = source_control.clock();
  // The search keeps the caller's spelling of the repository; lower case is used for keys.
  SearchRequest search{params.repository, params.after, params.filter, params.state};
  // The runner is captured by handle but the clock by address, so the clock has to outlive the
  // fetch.
  RequestCache::Fetch fetch = [runner, &clock, search]() { return fetch_change_request_page(runner, clock, search); };
  auto key = list_cache_key(params);
  auto fetched = co_await source_control.cache().fetch_shared(std::move(key), params.refresh, std::move(fetch));
  if (!fetched) co_return std::unexpected(fetched.error());
  // The cache hands back JSON, so the page is decoded to its type here; anything that does not fit
  // becomes a Decode error.
  if (!fetched->is_object()) co_return failure(SourceControlErrorKind::Decode);
  auto page = json::read<api::ChangeRequestPage>(*fetched);
  if (!page) co_return failure(SourceControlErrorKind::Decode);

  // Runs for any page the request cache returned, whether or not this call started the fetch.
  if (login) {
    auto write = page_to_store(*page, *login, repository, disk_filter, clock.wall_ms());
    bool written = false;
    if (write) {
      auto store_write = [&store, w = std::move(*write)] { return store.write(w); };
      auto done = co_await rt::run_blocking(std::move(store_write));
      written = done && *done;
    }
    if (!written) TESSARIN_LOG(log::Level::debug, change_request_store_log_target, "pull request board cache write skipped");
  }
  co_return std::move(*page);
}

}  // namespace tessarin::engine::source_control
