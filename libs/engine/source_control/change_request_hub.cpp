/*
 * Feeds streams that report the pull request of a checkout's branch, with lookups shared between
 * streams on the same key. Each pass of a stream inspects the folder, derives a key, holds the
 * shared entry of that key and asks `State::answer` for its value, which it emits if new before
 * sleeping until the next pass. Entries are counted by the streams holding them and removed when
 * the last lets go. A plain mutex covers the map and those counts, while an async lock per entry
 * covers its value and schedule. One cancellation token interrupts the waits of all streams.
 */
#include "engine/source_control/change_request_hub.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/mutex.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/repos/remote_url.hpp"

namespace tessarin::engine::source_control {

namespace {

// Each call wraps the shared runner in a `PinnedRunner` that lives in the coroutine's own frame.
// The inner call is awaited here rather than returned, because it uses that local wrapper until it
// finishes.
class GithubChangeRequests final : public ChangeRequestProvider {
public:
  explicit GithubChangeRequests(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
  rt::Awaitable<std::expected<CheckoutInspection, SourceControlError>> inspect_checkout(
      std::filesystem::path folder, std::optional<GitPin> pin) override {
    PinnedRunner pinned(*runner_, std::move(pin));
    co_return co_await source_control::inspect_checkout(pinned, std::move(folder));
  }
  rt::Awaitable<CheckoutChangeRequest> find_change_request(CheckoutInspection inspection,
                                                           std::optional<GitPin> pin) override {
    PinnedRunner pinned(*runner_, std::move(pin));
    co_return co_await source_control::find_change_request(pinned, inspection);
  }

private:
  std::shared_ptr<CommandRunner> runner_;
};

// The defaulted comparison covers all four fields, so a change of branch, upstream or remote
// repository leads to a different entry and a fresh lookup.
struct EntryKey {
  std::string checkout_id;
  std::string branch;
  std::string upstream;
  std::string repository;  // host/owner/name in ASCII lower case, empty without a parsed URL
  friend auto operator<=>(const EntryKey&, const EntryKey&) = default;
};

struct Entry {
  rt::AsyncMutex lock;
  // Under `lock`.
  std::optional<api::CheckoutChangeRequestItem> value;
  // The entry is due once the clock reaches this time; an equal time counts as due.
  rt::Instant next_refresh{};
  // Failed refreshes in a row; a success, even one that finds no pull request, sets it back to 0.
  std::uint32_t failures = 0;
  // Keeps the log to one warning per run of failures of the same kind.
  std::optional<SourceControlErrorKind> last_failure_kind;
  // Under the hub's map lock.
  std::size_t watchers = 0;
};

// Lower case makes spellings of one remote equal: GitHub.com, Acme and App give
// "github.com/acme/app". If one part is missing the whole key part is empty.
std::string repository_key(const CheckoutInspection& inspection) {
  if (!inspection.host || !inspection.owner || !inspection.name) return {};
  return text::ascii_lower(*inspection.host) + "/" + text::ascii_lower(*inspection.owner) + "/" +
         text::ascii_lower(*inspection.name);
}

// Blank text counts as absent, so callers need to test only for a missing value.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::shared_ptr<ChangeRequestProvider> github_change_requests(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<GithubChangeRequests>(std::move(runner));
}

// With a base of 20 s and a maximum of 900 s, failures 1, 2 and 6 give 20, 40 and 640 s. Failure 7
// has factor 64, above 900 / 20 = 45, so it gives 900 s.
rt::Duration refresh_backoff(std::uint32_t failures, rt::Duration base, rt::Duration max) {
  // The cap at 31 keeps the shift well inside 64 bits however many failures there were.
  auto doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 31);
  auto factor = std::uint64_t{1} << doublings;
  auto base_count = static_cast<std::uint64_t>(std::max<rt::Duration::rep>(base.count(), 0));
  // Divides before multiplying, so the product below cannot overflow; the zero test guards the
  // division.
  if (base_count != 0 && factor > static_cast<std::uint64_t>(max.count()) / base_count) return max;
  return std::min(rt::Duration(static_cast<rt::Duration::rep>(base_count * factor)), max);
}

CheckoutInspection inspection_for_branch(CheckoutInspection inspection, const std::string& branch) {
  inspection.branch = branch;
  inspection.head_branch = branch;
  // The upstream belongs to the branch that was inspected, not to the one asked for.
  inspection.upstream.reset();
  inspection.remote = trimmed(inspection.remote);
  inspection.remote_url = trimmed(inspection.remote_url);
  // Host, owner and name are read again from the remote URL, and stay empty when it is missing or
  // does not parse.
  inspection.host.reset();
  inspection.owner.reset();
  inspection.name.reset();
  if (inspection.remote_url)
    if (auto parsed = repos::parse_git_remote(*inspection.remote_url)) {
      inspection.host = parsed->host;
      inspection.owner = parsed->owner;
      inspection.name = parsed->name;
    }
  // The owner-qualified name goes first: owner acme and branch fix give "acme:fix", then "fix".
  // Without an owner just the bare branch is left.
  inspection.head_candidates.clear();
  if (inspection.owner) inspection.head_candidates.push_back(*inspection.owner + ":" + branch);
  inspection.head_candidates.push_back(branch);
  return inspection;
}

// Owned jointly by the hub and its streams, so a stream may outlive the hub object and still
// release its entry.
struct ChangeRequestHub::State {
  std::string device_id;
  std::shared_ptr<ChangeRequestProvider> source;
  // Held by reference: the clock has to outlive the streams too, not just the hub.
  const rt::Clock& clock;
  ChangeRequestTimings timings;
  rt::CancellationToken cancel;

  std::mutex mutex;
  std::map<EntryKey, std::shared_ptr<Entry>> entries;  // under mutex

  // Lookup and count happen under one lock, so a concurrent `release` cannot drop the entry
  // between them. Each call needs one matching `release`.
  std::shared_ptr<Entry> acquire(const EntryKey& key) {
    std::lock_guard guard(mutex);
    auto& slot = entries[key];
    if (!slot) {
      slot = std::make_shared<Entry>();
      // A new entry is due at once, so its first `answer` does a lookup.
      slot->next_refresh = clock.now();
    }
    ++slot->watchers;
    return slot;
  }

  void release(const EntryKey& key, const std::shared_ptr<Entry>& entry) {
    std::lock_guard guard(mutex);
    if (--entry->watchers != 0) return;
    // Erases by identity as well as by key, so an entry that is not the one being released stays
    // in the map.
    auto it = entries.find(key);
    if (it != entries.end() && it->second == entry) entries.erase(it);
  }

  // The entry's answer, refreshed first when due; and when it is due next.
  rt::Awaitable<std::optional<std::pair<std::optional<api::CheckoutChangeRequestItem>, rt::Instant>>> answer(
      Entry& entry, const std::string& checkout_id, const CheckoutInspection& inspection,
      const std::optional<GitPin>& pin) {
    // Callers queue here while one refreshes. Those let in afterwards find `next_refresh` ahead of
    // the clock and return the stored value without a lookup of their own.
    auto locking = entry.lock.lock();
    auto locked = co_await rt::with_cancel(cancel, std::move(locking));
    if (!locked) co_return std::nullopt;
    if (entry.next_refresh > clock.now()) co_return std::pair{entry.value, entry.next_refresh};
    auto finding = source->find_change_request(inspection, pin);
    auto found = co_await rt::with_cancel(cancel, std::move(finding));
    // Cancelled midway: the entry is left as it was, still due.
    if (!found) co_return std::nullopt;
    // Read after the lookup, so the freshness window starts when the answer arrived, however long
    // the lookup took.
    auto now = clock.now();
    // The outer result tells success from failure; a success may still hold no pull request, which
    // is stored as an answer with the shorter window.
    if (*found) {
      const bool has_one = found->value().has_value();
      entry.value = api::CheckoutChangeRequestItem{
          .checkout_id = checkout_id,
          .device_id = device_id,
          .cwd = text::decode_lossy(inspection.root),
          .branch = inspection.branch,
          .change_request = std::move(found->value()),
          .updated_at = proto::UtcTime{Timestamp(std::chrono::milliseconds(clock.wall_ms()))}};
      entry.next_refresh = now + (has_one ? timings.found_ttl : timings.none_ttl);
      entry.failures = 0;
      entry.last_failure_kind.reset();
    } else {
      const auto& error = found->error();
      // Stops at the maximum instead of wrapping to 0, which would drop the delay back to the
      // base.
      if (entry.failures != std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
      entry.next_refresh = now + refresh_backoff(entry.failures, timings.backoff_base, timings.backoff_max);
      if (entry.last_failure_kind != error.kind) {
        LOG_WARN(change_requests_log_target, "change request refresh failed; retaining last success",
                 {"error", std::string(error.message())});
        entry.last_failure_kind = error.kind;
      }
    }
    co_return std::pair{entry.value, entry.next_refresh};
  }
};

namespace {

// Holds at most one entry at a time, and `key_` always names the entry in `entry_`, since
// `release` needs both.
class CheckoutWatch final : public rpc::ReplyStream {
public:
  CheckoutWatch(std::shared_ptr<ChangeRequestHub::State> hub, CheckoutWatchTarget target)
      : hub_(std::move(hub)), target_(std::move(target)) {
    opens_with_ok = true;
  }
  ~CheckoutWatch() override {
    // No entry is held if the stream ended before its first successful inspection.
    if (entry_) hub_->release(key_, entry_);
  }

  // Loops until there is a new answer to emit or the hub is cancelled; the passes in between give
  // the caller nothing.
  rt::Awaitable<rpc::StreamStep> next() override {
    const auto end = rpc::StreamStep(std::optional<json::Value>{});
    for (;;) {
      if (hub_->cancel.is_cancelled()) co_return end;
      std::filesystem::path folder(target_.cwd);
      auto inspecting = hub_->source->inspect_checkout(std::move(folder), target_.pin);
      auto inspected = co_await rt::with_cancel(hub_->cancel, std::move(inspecting));
      if (!inspected) co_return end;
      // A failed inspection does not end the stream: it keeps its entry and last answer and tries
      // again after the poll interval.
      if (!*inspected) {
        LOG_DEBUG(change_requests_log_target, "change request checkout inspection unavailable",
                  {"error", std::string(inspected->error().message())});
        if (!co_await wait(hub_->timings.poll_interval)) co_return end;
        continue;
      }
      auto inspection = std::move(inspected->value());
      if (target_.branch && *target_.branch != inspection.branch)
        inspection = inspection_for_branch(std::move(inspection), *target_.branch);

      // Built anew on each pass, so a branch switch or changed remote in the folder moves the
      // stream to another entry.
      EntryKey key{target_.checkout_id, inspection.branch, inspection.upstream.value_or(""),
                   repository_key(inspection)};
      if (!entry_ || key != key_) {
        if (entry_) hub_->release(key_, entry_);
        entry_ = hub_->acquire(key);
        key_ = std::move(key);
      }
      auto answer = co_await hub_->answer(*entry_, target_.checkout_id, inspection, target_.pin);
      if (!answer) co_return end;
      auto& [value, next_refresh] = *answer;
      // Nothing is emitted before the entry's first success. `last_` is set only once the value
      // has been encoded, so an item that fails to encode is tried again on a later pass.
      if (value && (!last_ || !value->same_answer(*last_))) {
        auto item = json::to_value_checked(*value);
        if (item) {
          last_ = std::move(value);
          co_return rpc::StreamStep(std::optional<json::Value>(std::move(*item)));
        }
      }
      // With a 15 s poll interval, an entry due in 120 s sleeps 15 s, so the folder is inspected
      // again early, and one due in 4 s sleeps 4 s. A due time already past counts as zero.
      auto until_due = std::max(next_refresh - hub_->clock.now(), rt::Duration::zero());
      if (!co_await wait(std::min(hub_->timings.poll_interval, until_due))) co_return end;
    }
  }

private:
  // False when the hub was shut down meanwhile.
  rt::Awaitable<bool> wait(rt::Duration d) {
    auto slept = co_await rt::with_cancel(hub_->cancel, rt::sleep(hub_->clock, d));
    co_return slept.has_value();
  }

  std::shared_ptr<ChangeRequestHub::State> hub_;
  CheckoutWatchTarget target_;
  EntryKey key_;
  std::shared_ptr<Entry> entry_;
  // The last item sent, kept across a change of entry, so comparison is with what the receiver
  // last saw.
  std::optional<api::CheckoutChangeRequestItem> last_;
};

}  // namespace

ChangeRequestHub::ChangeRequestHub(ChangeRequestHubOptions options)
    : state_(std::shared_ptr<State>(new State{.device_id = std::move(options.device_id),
                                              .source = std::move(options.source),
                                              .clock = options.clock,
                                              .timings = options.timings,
                                              .cancel = {},
                                              .mutex = {},
                                              .entries = {}})) {}

// Streams that are still open keep the state alive and end through the cancelled token.
ChangeRequestHub::~ChangeRequestHub() { shutdown(); }

rpc::ReplyStreamPtr ChangeRequestHub::watch(CheckoutWatchTarget target) {
  return std::make_unique<CheckoutWatch>(state_, std::move(target));
}

std::size_t ChangeRequestHub::entry_count() const {
  std::lock_guard guard(state_->mutex);
  return state_->entries.size();
}

// A stream made after this ends on its first `next`, which checks the token before inspecting
// anything.
void ChangeRequestHub::shutdown() { state_->cancel.cancel(); }

}  // namespace tessarin::engine::source_control
