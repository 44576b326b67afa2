/*
 * Puts the workspace file requests and the folder picker into the method table, each arm turning a
 * request struct into a call on the shared WorkspaceFiles or on the folder functions. Listing,
 * reading and writing go through timed, which runs them as a separate task with a cancel flag;
 * moves, deletes and watches go through untimed, which merely awaits them. The two picker methods
 * run on a listing thread through on_worker_thread. All three paths turn failures into a plain
 * Error before the reply leaves. Registration runs in sequence and ends at the first arm the table
 * refuses.
 */
#include "engine/files/files_methods.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/errors.hpp"
#include "base/runtime/threads.hpp"
#include "base/text/unicode.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/files/folder_browse.hpp"
#include "engine/repos/chat_folder.hpp"

namespace tessarin::engine::files {

namespace {

// Shared by timed, for the wait on its task, and by on_worker_thread, for the wait on the thread's
// answer.
constexpr auto arm_limit = std::chrono::seconds(6);

// A failure answered with its own message as a plain error whatever its
// kind (a fenced folder's bad params included), its causes kept for the log.
Error plain(const Error& error) {
  Error out(error.message());
  for (const auto& cause : error.causes()) out = std::move(out).caused_by(Error(cause));
  return out;
}

// Runs a file request under the method's own limit. The request runs as a
// task of its own, so that the answer never waits for its blocking work:
// when the limit passes first (or the caller goes away) the request's
// cancel flag is set, which stops that work at its next look, and the
// task is aborted; its late result is dropped.
template <class T, class Start>
rt::Awaitable<Result<T>> timed(const rt::Clock& clock, std::string timed_out, Start start) {
  // The task's lambda copies this handle while GiveUp refers to the local one; both lead to the
  // same flag, so setting it here is seen by the running work.
  auto cancel = new_cancel_flag();
  auto ex = co_await boost::asio::this_coro::executor;
  // The task keeps `start` (and the service it holds) for as long as it runs.
  auto run = [start = std::move(start), cancel]() mutable -> rt::Awaitable<FileResult<T>> {
    co_return co_await start(cancel);
  };
  // A coroutine lambda reads its captures from the closure object, so the closure is handed to the
  // task whole. Calling it here and passing on only the coroutine would leave start dangling once
  // this frame is gone.
  auto task = rt::spawn(ex, std::move(run));
  struct GiveUp {
    rt::JoinHandle<FileResult<T>>& task;
    CancelFlag& cancel;
    // Runs on each way out of the coroutine, including the destruction of a suspended frame when
    // the caller goes away. Both references stay valid because task and cancel are declared
    // earlier and so are destroyed later.
    ~GiveUp() {
      if (task.is_finished()) return;
      cancel->store(true);
      task.abort();
    }
  } give_up{task, cancel};
  // The result has two layers: the outer error is a timeout or a failed join, the inner one is the
  // file request's own. Hence *done is the FileResult and **done the value.
  auto done = co_await rt::with_timeout(clock, arm_limit, task.join());
  if (!done) {
    // Only the timeout gets the method's own text; other join failures keep their message.
    if (rt::is_timeout(done.error())) co_return fail(std::move(timed_out));
    co_return fail(plain(done.error()));
  }
  if (!*done) co_return fail(to_error(done->error()));
  co_return std::move(**done);
}

// Awaits the operation inside the caller's coroutine, with no task, limit or cancel flag, and only
// translates a FileError at the end.
template <class T>
rt::Awaitable<Result<T>> untimed(rt::Awaitable<FileResult<T>> op) {
  auto done = co_await std::move(op);
  if (!done) co_return fail(to_error(done.error()));
  co_return std::move(*done);
}

// Work on a listing thread of the service, waited for at most six seconds;
// a late answer is dropped.
template <class T, class Work>
rt::Awaitable<Result<T>> on_worker_thread(WorkspaceFiles& files, const char* name, Work work,
                                                 std::string exited, std::string timed_out,
                                                 std::string start_failed) {
  using Kind = rt::ThreadFailure::Kind;
  // As in timed there are two layers: got fails when the thread gave no answer, *got when the work
  // itself returned an error.
  auto got = co_await rt::run_on_thread<Result<T>>(files.listing_threads(), files.clock(), name, arm_limit,
                                                   std::move(work));
  if (!got) {
    switch (got.error().kind) {
      case Kind::timed_out: co_return fail(std::move(timed_out));
      case Kind::no_answer: co_return fail(std::move(exited));
      // Only a thread that could not start adds its detail, which is why the start_failed texts
      // end in a colon and a space.
      case Kind::not_started: co_return fail(start_failed + got.error().detail);
    }
  }
  if (!*got) co_return fail(plain(got->error()));
  co_return std::move(**got);
}

}  // namespace

// On a failure the arms added before it are not taken back here; the caller gets the error and
// decides about the table.
Result<void> register_files_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<WorkspaceFiles> files) {
  using dispatch::make_arm;
  auto add = [&](api::Method m, dispatch::Arm arm) { return table.add(m, std::move(arm)); };
  if (auto r = add(api::Method::ListWorkspaceDirectory,
                   make_arm<api::ListWorkspaceDirectoryRequest>([files](api::ListWorkspaceDirectoryRequest p) {
                     // Meant for a single call: it moves the request out of its capture, so a
                     // second call would send a moved-from one. The captured files pointer keeps
                     // the service alive while the task runs. The three arms after this one follow
                     // the same pattern.
                     auto start = [files, p = std::move(p)](CancelFlag cancel) mutable {
                       return files->list_directory(std::move(p), std::move(cancel));
                     };
                     return timed<api::DirectoryListing>(files->clock(), "workspace directory listing timed out", std::move(start));
                   }));
      !r)
    return r;
  if (auto r = add(api::Method::ReadWorkspaceFile,
                   make_arm<api::ReadWorkspaceFileRequest>([files](api::ReadWorkspaceFileRequest p) {
                     auto start = [files, p = std::move(p)](CancelFlag cancel) mutable {
                       return files->read_file(std::move(p), std::move(cancel));
                     };
                     return timed<api::WorkspaceFileText>(files->clock(), "workspace file read timed out", std::move(start));
                   }));
      !r)
    return r;
  if (auto r = add(api::Method::ReadWorkspaceImage,
                   make_arm<api::ReadWorkspaceImageRequest>([files](api::ReadWorkspaceImageRequest p) {
                     auto start = [files, p = std::move(p)](CancelFlag cancel) mutable {
                       return files->read_image(std::move(p), std::move(cancel));
                     };
                     return timed<api::WorkspaceImageChunk>(files->clock(), "Workspace image read timed out", std::move(start));
                   }));
      !r)
    return r;
  if (auto r = add(api::Method::WriteWorkspaceFile,
                   make_arm<api::WriteWorkspaceFileRequest>([files](api::WriteWorkspaceFileRequest p) {
                     auto start = [files, p = std::move(p)](CancelFlag cancel) mutable {
                       return files->write_file(std::move(p), std::move(cancel));
                     };
                     return timed<api::WriteOutcome>(files->clock(), "workspace file write timed out", std::move(start));
                   }));
      !r)
    return r;
  if (auto r = add(api::Method::MoveWorkspaceEntry,
                   make_arm<api::MoveWorkspaceEntryRequest>(
                       [files](api::MoveWorkspaceEntryRequest p) { return untimed(files->move_entry(std::move(p))); }));
      !r)
    return r;
  if (auto r = add(api::Method::DeleteWorkspaceEntry,
                   make_arm<api::DeleteWorkspaceEntryRequest>(
                       [files](api::DeleteWorkspaceEntryRequest p) { return untimed(files->delete_entry(std::move(p))); }));
      !r)
    return r;
  if (auto r = add(api::Method::WatchWorkspaceFiles,
                   make_arm<api::WatchWorkspaceFilesRequest>(
                       [files](api::WatchWorkspaceFilesRequest p) { return untimed(files->watch(std::move(p))); }));
      !r)
    return r;
  if (auto r = add(api::Method::ListFolders, make_arm<api::ListFoldersParams>([files](api::ListFoldersParams p)
                                                                                  -> rt::Awaitable<Result<api::FolderListing>> {
        std::filesystem::path folder;
        // A missing path and one of blanks alone, such as "  ", both mean the user's home folder.
        // A relative path is resolved against the process's current directory.
        if (p.path && !text::trim(*p.path).empty()) {
          folder = std::filesystem::absolute(*p.path);
        } else {
          auto home = repos::user_home(files->targets().repos->env);
          if (!home) co_return fail(plain(home.error()));
          folder = *home;
        }
        // Captures by value, because after a timeout the thread may still be running when this
        // coroutine has ended. Resolving the path touches the file system and may hang, so it
        // happens in here rather than before the thread starts.
        auto work = [folder, fence = data_folder_fence(files->targets())]() -> Result<api::FolderListing> {
          std::error_code ec;
          auto canonical = std::filesystem::weakly_canonical(folder, ec);
          // The fence sees the path with links resolved, so a link that leads into the fenced
          // folder is judged by its target. If resolving fails, the path as given is checked
          // instead.
          if (auto fenced = fence.check(ec ? folder : canonical); !fenced) return fail(to_error(fenced.error()));
          // Lists the folder under its unresolved spelling, which is also the path the reply
          // carries.
          return list_folder_entries(folder);
        };
        co_return co_await on_worker_thread<api::FolderListing>(*files, "folder-list", std::move(work),
                                                                "folder listing worker exited",
                                                                "folder listing timed out on the device",
                                                                "folder listing failed: ");
      }));
      !r)
    return r;
  return add(api::Method::ListDrives, make_arm([files]() -> rt::Awaitable<Result<api::DrivesReply>> {
               auto work = []() -> Result<api::DrivesReply> { return api::DrivesReply{list_drives()}; };
               co_return co_await on_worker_thread<api::DrivesReply>(
                   *files, "drive-list", std::move(work), "drive listing worker exited",
                   "drive listing timed out on the device", "drive listing failed: ");
             }));
}

}  // namespace tessarin::engine::files
