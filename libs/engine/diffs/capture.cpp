/*
 * Reads a checkout's changes through git and joins them with the untracked files that git diff
 * does not show. The three diff runs build on one another: names give the file list, counts fill
 * it in, and the patch comes last; if the tree moves under one of them, all three start again. The
 * status run follows and supplies the untracked paths, whose contents are then read on the
 * blocking pool and appended to the same patch and list. Totals and checksum are computed at the
 * end, over the joined result.
 */
#include "engine/diffs/capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/fs/regular_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "engine/diffs/git_capped.hpp"
#include "engine/diffs/tree_moved.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::diffs {

namespace {

// The "--" is added even without pathspecs: it ends the revisions, so git neither takes a revision
// for a file of the same name nor a pathspec for an option.
std::vector<std::string> diff_args(std::initializer_list<std::string_view> head, const std::vector<std::string>& revs,
                                   const std::vector<std::string>& pathspecs) {
  std::vector<std::string> args(head.begin(), head.end());
  args.insert(args.end(), revs.begin(), revs.end());
  args.emplace_back("--");
  args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  return args;
}

// Whether untracked paths, their folders' links resolved, lie in the data
// folder's fenced part: a folder swapped for a link after git listed it
// leads there no more than git's own listing does. Git lists a folder's
// files together, so each folder is resolved once in a row.
class FenceCheck {
public:
  explicit FenceCheck(const repos::DataFolder& data_folder) : data_folder_(data_folder) {}
  // Resolves the parent folder but not the last component, which matches inspect(): that one reads
  // a link's text and does not follow it. The last parent is remembered, so paths of one folder in
  // a row cost one resolution.
  bool leads_into(const std::filesystem::path& full) {
    auto parent = full.parent_path();
    if (parent != parent_) {
      std::error_code ec;
      auto canonical = std::filesystem::weakly_canonical(parent, ec);
      parent_ = std::move(parent);
      resolved_ = ec ? std::nullopt : std::optional(std::move(canonical));
    }
    // A folder that cannot be resolved counts as fenced, so its files are left out rather than
    // read unchecked.
    return !resolved_ || data_folder_.fences(*resolved_ / full.filename());
  }

private:
  const repos::DataFolder& data_folder_;
  std::filesystem::path parent_;
  std::optional<std::filesystem::path> resolved_;
};

// `content` is filled only for Kind::content. `skip` stands for a path that could not be read, for
// example one removed after git listed it; it gets no entry at all.
struct Untracked {
  enum class Kind { skip, binary, too_large, over_budget, content } kind = Kind::skip;
  std::string content;
};

// What one untracked path holds; over_budget when it holds more than
// `remaining` bytes. The final component is never followed: a link gives
// its target's text.
Untracked inspect(const std::filesystem::path& full, std::size_t remaining) {
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {Untracked::Kind::binary, {}};
  if (S_ISLNK(st.st_mode)) {
    // A link's size is normally the length of its target, but some file systems report 0, hence
    // the fallback. readlink writes no terminator, so the string is cut to the count it returns.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
    auto n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0) return {};
    target.resize(static_cast<std::size_t>(n));
    return {Untracked::Kind::content, std::move(target)};
  }
  if (!S_ISREG(st.st_mode)) return {Untracked::Kind::binary, {}};  // a FIFO would block the read
  // Measured against the whole budget, not what is left of it. A 4 MiB file is too_large and still
  // gets an entry, while a 2 MiB file met with 1 MiB left is over_budget and ends the walk.
  if (static_cast<std::uint64_t>(st.st_size) > untracked_budget) return {Untracked::Kind::too_large, {}};
  auto content = fs::read_regular_file(full, {.cap = remaining});
  if (content) return {Untracked::Kind::content, std::move(*content)};
  if (content.error().kind == fs::RegularFailure::too_large) return {Untracked::Kind::over_budget, {}};
  return {};
}

// Writes the content as one added hunk. The lines are counted on the decoded text, and the count
// goes both into the hunk header and, through `lines`, into the file's additions. The pieces are
// views into `text`, which must stay unchanged until the output is built.
std::string synthetic_diff(const std::string& path, const std::string& content, std::uint32_t& lines) {
  auto text = text::decode_lossy(content);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      pieces.emplace_back(std::string_view(text).substr(start));
      break;
    }
    pieces.emplace_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  // A final newline leaves an empty last piece that is no line: "a\nb\n" splits into "a", "b" and
  // "", and counts as 2.
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  lines = static_cast<std::uint32_t>(pieces.size());
  auto a = quote_diff_path("a/" + path);
  auto b = quote_diff_path("b/" + path);
  std::string out;
  out.reserve(text.size() + pieces.size() + 128);
  out += "diff --git " + a + " " + b + "\n";
  out += "new file mode 100644\n--- /dev/null\n+++ " + b + "\n";
  out += "@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  for (auto piece : pieces) {
    out += '+';
    out += piece;
    out += '\n';
  }
  if (pieces.empty()) out += '\n';
  return out;
}

// A diff that meets a file the tree moved under it is read again after a
// pause that doubles, this many times in all; the last reading answers what
// it read, marked truncated. The pauses let a rewrite of many files (a
// branch switch, a build) end first.
constexpr int diff_attempts = 6;
// Six attempts have five pauses between them: 50, 100, 200, 400 and 800 ms, about 1.55 s in all.
constexpr std::chrono::milliseconds first_retry_pause{50};

// One diff run: its output, or its failure and whether the tree moved
// under it (`tree_moved.hpp`), judged against the files the listing run
// found (`listed`, which outlives the run; empty for the listing itself).
struct DiffRun {
  Result<CappedOutput> output;
  bool moved = false;
};

rt::Awaitable<DiffRun> run_diff(GitCall call, std::filesystem::path folder, std::vector<std::string> args,
                                std::size_t cap, std::span<const DiffFile> listed) {
  // Taken before git starts; a later time could fall behind a change made during the run.
  const auto started = now_timestamp();
  auto ran = co_await run_git_capped_run(folder, std::move(args), cap, std::move(call));
  // Only a failure that comes with git's own details can be judged as a moved tree; any other is
  // passed on with `moved` false.
  if (ran.output || !ran.failure) co_return DiffRun{std::move(ran.output)};
  // Named: GCC 12 destroys a temporary built in a coroutine call's arguments twice.
  auto look = [folder = std::move(folder), failure = std::move(*ran.failure), started,
               files = std::vector<DiffFile>(listed.begin(), listed.end())] {
    return tree_moved_under_git(folder, failure.raw_status, failure.err, started, files);
  };
  auto moved = co_await rt::run_blocking(std::move(look));
  // If the check itself could not run, the failure counts as an ordinary one and is not retried.
  co_return DiffRun{std::move(ran.output), moved && *moved};
}

// One reading of the three runs. When one of them meets a moved file,
// `moved` is set and `runs` holds what the runs before it read, the patch
// empty and cut.
struct DiffsRead {
  Result<DiffRuns> runs;
  bool moved = false;
};

rt::Awaitable<DiffsRead> read_diffs(GitCall call, std::filesystem::path folder, std::vector<std::string> revs,
                                    std::string_view marker, std::vector<std::string> pathspecs) {
  auto names_args = diff_args({"diff", "--name-status", "-z", "--find-renames"}, revs, pathspecs);
  auto counts_args = diff_args({"diff", "--numstat", "-z", "--find-renames"}, revs, pathspecs);
  auto patch_args =
      diff_args({"diff", "--no-ext-diff", "--no-color", "--find-renames", "--unified=3"}, revs, pathspecs);
  // Starts out as the answer for a stopped reading: the patch is only the marker and `truncated`
  // is set. Each run that succeeds fills in its part, and the flag gets its real value after the
  // third.
  DiffRuns runs{.files = {}, .patch = finish_patch({}, true, marker), .truncated = true};
  // Called just for a run without output. A moved tree hands over what was read so far and drops
  // git's error; otherwise the error is the answer.
  auto stopped = [&](DiffRun& run) {
    if (run.moved) return DiffsRead{std::move(runs), true};
    return DiffsRead{fail(std::move(run.output.error()))};
  };
  auto names = co_await run_diff(call, folder, std::move(names_args), names_cap, {});
  if (!names.output) co_return stopped(names);
  runs.files = parse_name_status(names.output->bytes);
  // From here the file list is passed along, so that a failure can be checked against those files.
  // If this run stops the reading, the list is kept without its counts.
  auto counts = co_await run_diff(call, folder, std::move(counts_args), names_cap, runs.files);
  if (!counts.output) co_return stopped(counts);
  apply_numstat(runs.files, counts.output->bytes);
  auto patch = co_await run_diff(call, folder, std::move(patch_args), patch_cap, runs.files);
  if (!patch.output) co_return stopped(patch);
  runs.patch = finish_patch(patch.output->bytes, patch.output->truncated, marker);
  runs.truncated = names.output->truncated || counts.output->truncated || patch.output->truncated;
  co_return DiffsRead{std::move(runs)};
}

}  // namespace

bool add_untracked_files(const std::filesystem::path& folder, const std::vector<std::string>& paths,
                         std::string& patch, std::vector<DiffFile>& files, const repos::DataFolder* data_folder) {
  bool truncated = false;
  std::size_t budget = untracked_budget;
  std::optional<FenceCheck> fence;
  if (data_folder) fence.emplace(*data_folder);
  for (const auto& path : paths) {
    // Paths are left but no budget, so the rest goes unlisted and the result is truncated. Using
    // up the budget on the very last path does not count as a cut.
    if (budget == 0) return true;
    auto full = folder / path;
    // Left out without setting `truncated`, since the fence is no limit of size.
    if (fence && fence->leads_into(full)) continue;
    auto found = inspect(full, budget);
    DiffFile file{path, std::nullopt, "added", 0, 0, false};
    switch (found.kind) {
      case Untracked::Kind::skip: continue;
      // Listed as binary, without content; unlike a real binary file it also marks the capture
      // truncated.
      case Untracked::Kind::too_large: truncated = true; [[fallthrough]];
      case Untracked::Kind::binary:
        file.binary = true;
        files.push_back(std::move(file));
        continue;
      case Untracked::Kind::over_budget: return true;
      case Untracked::Kind::content: break;
    }
    // Charges at least one byte, so that empty files use up the budget too.
    budget -= std::max<std::size_t>(found.content.size(), 1);
    // A NUL byte makes the file binary: it is listed without additions or patch, though its bytes
    // have already been charged.
    if (found.content.find('\0') != std::string::npos) {
      file.binary = true;
      files.push_back(std::move(file));
      continue;
    }
    std::uint32_t lines = 0;
    auto diff = synthetic_diff(path, found.content, lines);
    file.additions = lines;
    // The diff is added whole or not at all, so the patch never ends inside a file here. The file
    // keeps its entry and additions, and a smaller diff after it may still fit.
    if (patch.size() + diff.size() > patch_cap) {
      truncated = true;
    } else {
      // The patch so far may end without a newline, and "diff --git" must start its own line.
      if (!patch.empty() && patch.back() != '\n') patch += '\n';
      patch += diff;
    }
    files.push_back(std::move(file));
  }
  return truncated;
}

// Each attempt gets copies of the folder, revisions and pathspecs, because a further one may need
// them again.
rt::Awaitable<Result<DiffRuns>> run_diffs(GitCall call, std::filesystem::path folder, std::vector<std::string> revs,
                                          std::string_view marker, std::vector<std::string> pathspecs) {
  auto pause = first_retry_pause;
  for (int attempt = 1;; ++attempt) {
    auto read = co_await read_diffs(call, folder, revs, marker, pathspecs);
    // On the last attempt a moved tree is answered too, as a success with the partial, truncated
    // reading.
    if (!read.moved || attempt == diff_attempts) co_return std::move(read.runs);
    const auto& clock = call.clock.get();
    co_await clock.sleep_until(clock.now() + pause);
    pause *= 2;
  }
}

rt::Awaitable<std::string> branch_or_head(const rt::Clock& clock, const env::Environment& env, std::filesystem::path folder) {
  auto options = git::query_options(clock, env);
  auto branch = co_await repos::current_branch(std::move(folder), std::move(options));
  co_return branch ? std::move(*branch) : std::string("HEAD");
}

rt::Awaitable<Result<CheckoutDiff>> capture_checkout_diff(const rt::Clock& clock, const env::Environment& env,
                                                          std::filesystem::path folder,
                                                          std::optional<std::string> base,
                                                          const repos::DataFolder* data_folder,
                                                          git::GitTrust trust) {
  if (base) {
    if (auto checked = git::check_outside_ref(*base); !checked) co_return fail(std::move(checked.error()));
  }
  CheckoutDiff diff;
  const GitCall call{.clock = clock, .base_env = env, .trust = trust};
  // Stays empty when HEAD names no commit or the run fails; this is not an error, and the empty
  // tree then takes its place below unless a base is given.
  std::string head;
  {
    auto args = git::git_args("rev-parse", "--verify", "HEAD");
    auto rev = co_await run_git_capped(folder, std::move(args), rev_cap, call);
    if (rev) head = git::git_text(rev->bytes);
  }
  // Uses the commit id just read rather than the name HEAD, so the three runs and their retries
  // compare with the same commit even if HEAD moves meanwhile.
  const std::string against = base ? *base : head.empty() ? std::string(empty_tree_id) : head;
  diff.branch = co_await branch_or_head(clock, env, folder);
  auto revs = git::git_args(against);
  // The same exclusions go to the diff runs and to the status run, so neither lists the data
  // folder.
  auto left_out = data_folder ? data_folder->git_exclusions(folder) : std::vector<std::string>{};
  auto runs = co_await run_diffs(call, folder, std::move(revs), truncation_marker, left_out);
  if (!runs) co_return fail(std::move(runs.error()));
  auto status_args = git::git_args("status", "--porcelain=v1", "-z", "--untracked-files=all");
  if (!left_out.empty()) {
    status_args.emplace_back("--");
    status_args.insert(status_args.end(), left_out.begin(), left_out.end());
  }
  auto status = co_await run_git_capped(folder, std::move(status_args), names_cap, call);
  if (!status) co_return fail(std::move(status.error()));
  // Done before the bytes are first used, so the untracked paths, the parsed entries and
  // status_output agree with each other.
  status->bytes = without_temp_saves(std::move(status->bytes));
  diff.files = std::move(runs->files);
  diff.patch = std::move(runs->patch);
  diff.truncated = runs->truncated || status->truncated || !status_paths_valid(status->bytes);

  auto untracked = untracked_paths(status->bytes);
  if (!untracked.empty()) {
    struct Added {
      std::string patch;
      std::vector<DiffFile> files;
      bool truncated = false;
    };
    // The job keeps its own copy: it may outlive a cancelled capture.
    auto fence = data_folder ? std::optional(*data_folder) : std::nullopt;
    // The patch and files are moved into the job and come back in its result. If the job fails
    // they are gone from `diff`, so the capture has to fail as well.
    auto job = [folder, paths = std::move(untracked), patch = std::move(diff.patch), files = std::move(diff.files),
                fence = std::move(fence)]() mutable {
      Added out{std::move(patch), std::move(files), false};
      out.truncated = add_untracked_files(folder, paths, out.patch, out.files, fence ? &*fence : nullptr);
      return out;
    };
    auto added = co_await rt::run_blocking(std::move(job));
    if (!added) co_return fail(std::move(added.error()));
    diff.patch = std::move(added->patch);
    diff.files = std::move(added->files);
    if (added->truncated) diff.truncated = true;
  }

  // Must follow the merge, or the lines of untracked files would be missing from the totals.
  diff.additions = total_additions(diff.files);
  diff.deletions = total_deletions(diff.files);
  // Needs the status bytes, so it comes before they are moved into status_output.
  auto parsed = parse_git_status(status->bytes, status->truncated);
  diff.status_entries = std::move(parsed.entries);
  diff.status_complete = parsed.complete;
  if (!head.empty()) diff.head_sha = head;
  diff.status_output = std::move(status->bytes);
  // Covers branch, commit, patch, files and the truncated flag, all in their final state; a
  // missing commit goes in as an empty string. The status text is not part of it.
  diff.checksum = diff_checksum(diff.branch, head, diff.patch, files_json(diff.files), diff.truncated);
  co_return diff;
}

}  // namespace tessarin::engine::diffs
