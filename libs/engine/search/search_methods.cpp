/*
 * Builds the RPC arms of search and keeps their blocking work off the coroutine that answers. A
 * timed arm starts a body under a shared deadline; the body checks the query, resolves a folder
 * where it needs one, and hands a closure to the blocking pool, whose answer comes back over a
 * oneshot channel. That closure owns what it uses, because it may still be running after the arm
 * has answered. The arms hold copies of the services and so share the host and targets, while the
 * clock is only referred to and must outlive them. The release arm works inline, without deadline
 * or worker.
 */
#include "engine/search/search_methods.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>

#include "api/search/search_params.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/files/workspace_files.hpp"
#include "engine/repos/chat_folder.hpp"
#include "engine/search/search_requests.hpp"

namespace tessarin::engine::search {

namespace {

// One budget for a whole body, target resolution and worker together, not for the worker alone.
constexpr auto deadline = std::chrono::seconds(6);
constexpr std::string_view log_target = "tessarin_engine::search";

// The work's own answer, failure included, apart from an exception that
// ended it.
template <class R>
struct Answered {
  R value;
};

// Runs `work` on the blocking pool from a task of its own, so that the arm
// can stop waiting at its deadline while the work finishes by itself. Work
// ended by an exception sends nothing: the worker ended without an answer,
// `exited`.
template <class F>
rt::Awaitable<typename rt::detail::BlockingResult<std::invoke_result_t<F&>>::type> off_thread(
    F work, std::string exited = "search worker failed: the worker ended without an answer") {
  using R = std::invoke_result_t<F&>;
  using Out = typename rt::detail::BlockingResult<R>::type;
  // The sender moves into the job and lives no longer than it does. If the job returns without
  // sending, the receiver gets nothing, and that is how an exception in the work turns into
  // `exited`.
  auto channel = rt::oneshot<Out>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto job = [tx = std::move(channel.sender), work = std::move(work)]() mutable -> rt::Awaitable<void> {
    // The wrapper keeps a failure that the work returned inside a value, so a false `done` means
    // the work returned nothing at all.
    auto answer = [work = std::move(work)]() mutable { return Answered<R>{work()}; };
    auto done = co_await rt::run_blocking(std::move(answer));
    if (!done) {
      LOG_WARN(log_target, "a search worker ended without an answer", {"error", done.error().chain_text()});
      co_return;
    }
    tx.send(Out(std::move(done->value)));
  };
  // The closure is handed over whole instead of being called here: a coroutine lambda reads its
  // captures from the closure object, and this frame may be gone at the deadline while the job
  // still runs.
  rt::spawn(ex, std::move(job));
  auto got = co_await channel.receiver.recv();
  if (!got) co_return fail(std::move(exited));
  co_return std::move(*got);
}

// Flattens two layers of failure: the outer one means that the worker gave no answer, the inner
// one is a file error the search itself returned. Both end as a plain error, so the body has a
// single Result to return.
template <class T>
Result<T> file_reply(Result<files::FileResult<T>>&& r) {
  if (!r) return fail("search worker failed: " + r.error().message());
  if (!*r) return fail(files::to_error(r->error()));
  return std::move(**r);
}

// A body's answer, kept whole through the timeout (which would take a
// Result's failure for its own).
template <class T>
struct Answer {
  Result<T> result;
};
template <class T>
rt::Awaitable<Answer<T>> answer_of(rt::Awaitable<Result<T>> body) {
  // Awaited apart: GCC 12 destroys a braced temporary around a co_await
  // twice.
  auto result = co_await std::move(body);
  co_return Answer<T>{std::move(result)};
}

// The arm's body within the deadline; past it, `timeout_text`.
template <class T>
rt::Awaitable<Result<T>> within_deadline(const rt::Clock& clock, std::string timeout_text, rt::Awaitable<Result<T>> body) {
  // The body's own failure travels inside Answer, so a failed `r` stands for the wait and gets the
  // method's text. A body that failed in time keeps its own error.
  auto r = co_await rt::with_timeout(clock, deadline, answer_of(std::move(body)));
  if (!r) co_return fail(timeout_text);
  co_return std::move(r->result);
}

rt::Awaitable<Result<std::vector<api::WorkspaceFileMatch>>> search_files_body(SearchServices s,
                                                                              api::SearchWorkspaceFilesRequest p) {
  // Checked before the target is resolved, so a bad query costs no lookup. A blank query passes
  // only without ignored files: "" is then left to the index, but with `include_ignored` it fails
  // as empty.
  if (p.include_ignored || !text::trim(p.query).empty())
    if (auto bad = check_search_query(p.query)) co_return fail(files::to_error(*bad));
  auto target = co_await files::resolve_target(*s.targets, p.target);
  if (!target) co_return fail(files::to_error(target.error()));
  // Set when the arm ends, answered or not (at its deadline, say).
  auto flag = files::new_cancel_flag();
  // Lives in the coroutine frame, so it also fires when the frame is destroyed in the middle of a
  // wait. The worker has its own copy of `flag` and can read it after that.
  files::CancelOnDrop cancel(flag);
  // Captures by value throughout, the host's shared pointer included, since the worker can outlive
  // this frame. `p` is moved only now, after its target has been used.
  auto work = [host = s.host, root = target->root.string(), p = std::move(p), flag] {
    return search_workspace_files(*host, root, p.query, p.include_ignored, p.limit, *flag);
  };
  co_return file_reply(co_await off_thread(std::move(work)));
}

rt::Awaitable<Result<api::ContentSearchResult>> search_content_body(SearchServices s,
                                                                    api::SearchWorkspaceContentRequest p) {
  if (auto bad = check_search_query(p.query)) co_return fail(files::to_error(*bad));
  auto target = co_await files::resolve_target(*s.targets, p.target);
  if (!target) co_return fail(files::to_error(target.error()));
  // Set when the arm ends, answered or not (at its deadline, say).
  auto flag = files::new_cancel_flag();
  files::CancelOnDrop cancel(flag);
  auto work = [host = s.host, root = target->root.string(), p = std::move(p), flag] {
    // The raw pointer stays valid for the whole search because the closure holds `flag`.
    return search_workspace_content(*host, root, p.query, p.limit, p.per_file_limit, flag.get());
  };
  co_return file_reply(co_await off_thread(std::move(work)));
}

rt::Awaitable<Result<api::WarmSearchReply>> warm_body(SearchServices s, api::WarmWorkspaceSearchRequest p) {
  auto target = co_await files::resolve_target(*s.targets, p.target);
  if (!target) co_return fail(files::to_error(target.error()));
  // Carries no cancel flag: a warm-up still running at the deadline goes on to its end, and only
  // the caller stops waiting.
  auto work = [host = s.host, root = target->root.string()] { return warm_workspace_search(*host, root); };
  co_return file_reply(co_await off_thread(std::move(work)));
}

// SearchFiles: the chat's or space's folder (`path` as the space's
// checkout) in the place the bound check judged, or `path` itself when
// neither is named.
rt::Awaitable<Result<std::vector<api::FileSearchHit>>> search_files_by_name_body(SearchServices s,
                                                                                 api::FileSearchParams p,
                                                                                 api::DoorFindings found) {
  std::string folder;
  if (p.chat_id || p.space_id) {
    // `path` counts only next to a space; given with a chat alone it is dropped.
    api::WorkspaceTarget t{p.chat_id, p.space_id, p.space_id ? p.path : std::nullopt};
    t.judged = std::move(found.places);
    auto root = co_await files::resolve_target(*s.targets, t);
    if (!root) co_return fail(files::to_error(root.error()));
    folder = root->root.string();
  } else if (p.path) {
    // Passed on as it was given; file_suggestions makes it canonical and fails if that cannot be
    // done.
    folder = *p.path;
  } else {
    co_return fail(Error::bad_params("workspace target needs exactly one of chatId or spaceId"));
  }
  // An empty query of a chat offers what the chat touched lately first.
  std::optional<std::string> recent_of;
  // Must be read before the query is moved into the closure. It is set only when `s.recent` is
  // non-null, which is what lets the worker call through `recent` without a test of its own.
  if (s.recent && p.chat_id && text::trim(p.query).empty()) recent_of = p.chat_id;
  auto work = [host = s.host, recent = s.recent, recent_of, folder, query = std::move(p.query)] {
    // Listed inside the worker, because reading a chat's recent files may block.
    const auto candidates = recent_of ? recent->list(*recent_of) : std::vector<std::string>{};
    return file_suggestions(*host, folder, query, candidates);
  };
  co_return co_await off_thread(std::move(work), "file search worker exited");
}

rt::Awaitable<Result<api::HomeFolderSearch>> home_folders_body(SearchServices s, api::SearchHomeFoldersRequest p) {
  // Only the length is refused here. An empty query is valid and leads to a list of folders.
  if (query_chars(p.query) > max_query_chars)
    co_return fail(Error::bad_params("SearchHomeFolders query must not exceed 256 characters"));
  auto work = [host = s.host, q = std::move(p.query), limit = home_folder_limit(p.limit), env = s.targets->repos->env] {
    return home_folder_suggestions(*host, q, limit, env);
  };
  co_return co_await off_thread(std::move(work), "folder search worker exited");
}

rt::Awaitable<Result<std::vector<api::FileSearchHit>>> timed_search_files(SearchServices s, api::FileSearchParams p,
                                                                          api::DoorFindings found) {
  // Refused before the deadline starts and before any target is resolved.
  if (query_chars(p.query) > max_query_chars)
    co_return fail(Error::bad_params("SearchFiles query must not exceed 256 characters"));
  co_return co_await within_deadline(s.clock, "file search timed out",
                                     search_files_by_name_body(s, std::move(p), std::move(found)));
}

}  // namespace

// Absent gives 20, 200 gives 50, and 0 stays 0, which yields a reply without matches.
std::size_t home_folder_limit(std::optional<std::uint16_t> asked) {
  return std::min<std::size_t>(asked.value_or(20), 50);
}

Result<void> register_search_methods(dispatch::MethodTableBuilder& table, SearchServices services) {
  auto s = std::move(services);
  // The timed arms are plain functions that return a coroutine, not coroutines themselves. `s` is
  // copied into the body's frame, so a running call does not refer back to the lambda.
  auto files_arm = [s](api::SearchWorkspaceFilesRequest p) {
    return within_deadline(s.clock, "workspace file search timed out", search_files_body(s, std::move(p)));
  };
  auto content_arm = [s](api::SearchWorkspaceContentRequest p) {
    return within_deadline(s.clock, "workspace content search timed out", search_content_body(s, std::move(p)));
  };
  auto warm_arm = [s](api::WarmWorkspaceSearchRequest p) {
    return within_deadline(s.clock, "workspace search warm-up timed out", warm_body(s, std::move(p)));
  };
  auto by_name_arm = [s](api::FileSearchParams p, api::DoorFindings found) {
    return timed_search_files(s, std::move(p), std::move(found));
  };
  auto home_arm = [s](api::SearchHomeFoldersRequest p) {
    return within_deadline(s.clock, "folder search timed out", home_folders_body(s, std::move(p)));
  };
  auto release_arm = [s]() {
    if (auto home = repos::user_home(s.targets->repos->env)) {
      std::error_code ec;
      // The home search queries the host under the canonical path, so the release has to name the
      // same one. If the home folder is unknown or cannot be made canonical, nothing is released
      // and the reply is still an empty object.
      auto canonical = std::filesystem::canonical(*home, ec);
      if (!ec) s.host->release_unpinned(canonical.string());
    }
    return json::Value(json::Object{});
  };
  // The first method that cannot be added ends the registration with its error; those added before
  // it are not taken back here.
  if (auto r = table.add(api::Method::SearchWorkspaceFiles, dispatch::make_arm<api::SearchWorkspaceFilesRequest>(files_arm)); !r)
    return r;
  if (auto r = table.add(api::Method::SearchWorkspaceContent,
                         dispatch::make_arm<api::SearchWorkspaceContentRequest>(content_arm));
      !r)
    return r;
  if (auto r = table.add(api::Method::WarmWorkspaceSearch, dispatch::make_arm<api::WarmWorkspaceSearchRequest>(warm_arm)); !r)
    return r;
  // Registered through make_found_arm because this arm also takes the door's findings, whose
  // places go into the target.
  if (auto r = table.add(api::Method::SearchFiles, dispatch::make_found_arm<api::FileSearchParams>(by_name_arm)); !r) return r;
  if (auto r = table.add(api::Method::SearchHomeFolders, dispatch::make_arm<api::SearchHomeFoldersRequest>(home_arm)); !r)
    return r;
  return table.add(api::Method::ReleaseHomeFolderSearch, dispatch::make_arm(release_arm));
}

}  // namespace tessarin::engine::search
