/*
 * Tracks branch moves twice: as expectations in memory and as one JSON file per move on disk.
 * `note` ties the two together, matching a move to an expectation by folder and both branch names,
 * and the holder reads the result through `Expected::noted`. After a restart `sweep` works from
 * the files alone and queues its outcomes for `settled`; a file whose outcome was queued stays
 * until `forget`. One mutex guards the lists and the id counter and is not held during disk work;
 * another guards the process-wide reference.
 */
#include "engine/git/branch_moves.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_file.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "engine/git/cut_moves.hpp"
#include "engine/git/noted_locks.hpp"

namespace tessarin::engine::git {

namespace {

constexpr std::string_view log_target = "tessarin_engine::repos";

// Only a reference: the repository context owns the notes, and a static
// owner would outlive the runtime.
std::mutex moves_mu;
// Hands out a reference to the shared pointer itself, so callers must hold `moves_mu` for as long
// as they use it.
std::weak_ptr<BranchMoves>& current_moves() {
  static std::weak_ptr<BranchMoves> moves;
  return moves;
}

}  // namespace

struct BranchMoves::Expectation {
  std::string folder, old_branch, new_branch, chat_id;
  std::optional<std::pair<std::filesystem::path, BranchMoveNote>> noted;  // under the owner's lock
};

BranchMoves::BranchMoves(std::filesystem::path folder, const env::Environment& env)
    : folder_(std::move(folder)), cut_at_(env.non_empty("TESSARIN_TEST_CUT_BRANCH_MOVE")) {}

BranchMoves::Expected::Expected(std::shared_ptr<BranchMoves> owner, std::shared_ptr<Expectation> expectation)
    : owner_(std::move(owner)), expectation_(std::move(expectation)) {}

// A moved-from object has no owner and leaves the list alone. The entry is found by pointer, so
// another expectation with equal names stays.
BranchMoves::Expected::~Expected() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  std::erase(owner_->expected_, expectation_);
}

std::optional<std::pair<std::filesystem::path, BranchMoveNote>> BranchMoves::Expected::noted() const {
  std::lock_guard lock(owner_->mu_);
  return expectation_->noted;
}

BranchMoves::Expected BranchMoves::expect(std::shared_ptr<BranchMoves> moves, std::string folder,
                                          std::string old_branch, std::string new_branch, std::string chat_id) {
  auto expectation = std::make_shared<Expectation>(Expectation{
      std::move(folder), std::move(old_branch), std::move(new_branch), std::move(chat_id), std::nullopt});
  {
    std::lock_guard lock(moves->mu_);
    moves->expected_.push_back(expectation);
  }
  return Expected(std::move(moves), std::move(expectation));
}

// With no matching expectation this succeeds without writing anything, and the move goes on
// unnoted. On failure the expectation stays unmarked, so `noted` remains empty.
Result<void> BranchMoves::note(const std::string& folder, BranchMoveNote move) {
  std::shared_ptr<Expectation> expected;
  std::filesystem::path path;
  {
    std::lock_guard lock(mu_);
    // An expectation takes one note only, and the loop runs to its end: of several matches the one
    // registered last gets it.
    for (const auto& e : expected_)
      if (!e->noted && e->folder == folder && e->old_branch == move.old_branch && e->new_branch == move.new_branch)
        expected = e;
    if (!expected) return {};
    // Process 4210 with start ticks 987654 writes "4210-987654-0.json", then "4210-987654-1.json".
    // The ticks keep names apart when a later process gets the same pid.
    path = folder_ / fmt::format("{}-{}-{}.json", ::getpid(), own_start_ticks(), next_id_++);
  }
  move.chat_id = expected->chat_id;
  move.folder = folder;
  move.pid = ::getpid();
  move.start_ticks = own_start_ticks();
  if (auto made = fs::create_private_folders(folder_); !made)
    return fail(std::move(made.error()).context("cannot note the branch move"));
  if (auto written = fs::write_private_file(path, json::write(move)); !written)
    return fail(std::move(written.error()).context("cannot note the branch move"));
  std::lock_guard lock(mu_);
  // Marked only once the file is written, so a holder that sees a note can rely on its path. The
  // shared pointer keeps the expectation valid even if its holder went away during the write.
  expected->noted.emplace(std::move(path), std::move(move));
  return {};
}

void BranchMoves::sweep() {
  // What a kill cut in the middle of a note's write.
  fs::remove_left_temporaries(folder_);
  std::error_code ec;
  std::vector<std::filesystem::path> notes;
  // Paths are gathered first because notes may be deleted in the loop below. A folder that does
  // not exist yet gives an empty list.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") notes.push_back(it->path());
  // Orders by text, which is repeatable but not by age: "-10.json" comes before "-9.json".
  std::sort(notes.begin(), notes.end());
  for (const auto& path : notes) {
    auto loaded = fs::load_state_file<BranchMoveNote>(path);
    if (loaded.set_aside)
      LOG_WARN(log_target, "an unreadable note of a branch move was set aside", {"file", path.native()},
               {"error", loaded.set_aside->reason.message()});
    // A note of a process that still runs belongs to a move that may be under way, so it is left
    // untouched.
    if (!loaded.found || noted_by_live_process(loaded.value.pid, loaded.value.start_ticks)) continue;
    const auto& move = loaded.value;
    std::error_code gone;
    if (!std::filesystem::is_directory(move.common, gone)) {
      LOG_WARN(log_target, "a cut branch move's repository is gone", {"common", move.common},
               {"branch", move.new_branch});
      forget(path);
      continue;
    }
    // On failure the file stays in place and the next start tries again.
    auto ended = settle_branch_move(move);
    if (!ended) {
      LOG_WARN(log_target, "a cut branch move stays noted", {"common", move.common}, {"branch", move.old_branch},
               {"error", ended.error().chain_text()});
      continue;
    }
    LOG_INFO(log_target, "a cut branch move was settled", {"common", move.common}, {"from", move.old_branch},
             {"to", move.new_branch}, {"on", *ended});
    std::lock_guard lock(mu_);
    // The file is kept as well: if the engine dies before the chat's row is stamped, the next
    // start finds the note again.
    settled_.push_back(SettledMove{path, move.chat_id, std::move(*ended)});
  }
}

std::vector<SettledMove> BranchMoves::settled() {
  std::lock_guard lock(mu_);
  // Empties the queue while handing it over, so a second call returns nothing.
  return std::exchange(settled_, {});
}

void BranchMoves::forget(const std::filesystem::path& note) { ::unlink(note.c_str()); }

void BranchMoves::reached(std::string_view step) const {
  // SIGKILL runs no destructors or handlers, so the disk is left exactly as it was at this step.
  if (cut_at_ && *cut_at_ == step) ::kill(::getpid(), SIGKILL);
}

void set_branch_moves(std::shared_ptr<BranchMoves> moves) {
  std::lock_guard lock(moves_mu);
  current_moves() = std::move(moves);
}

// Null once the owner has let go; otherwise the returned pointer keeps the notes alive while the
// caller uses them.
std::shared_ptr<BranchMoves> branch_moves() {
  std::lock_guard lock(moves_mu);
  return current_moves().lock();
}

void branch_move_reached(std::string_view step) {
  if (auto moves = branch_moves()) moves->reached(step);
}

}  // namespace tessarin::engine::git
