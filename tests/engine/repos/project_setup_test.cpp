// The setup action of a run's new worktree, against real git checkouts and
// a real project-actions store: which record each project gets, the
// terminal started and bound through the terminals (a recording fake), and
// how a waiting set-up is taken once, by its own chat, before it expires.
#include "engine/repos/project_setup.hpp"

#include <gtest/gtest.h>

#include "repos_support.hpp"

namespace tessarin::engine::repos {
namespace {

using namespace std::chrono_literals;
using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

// Runs the set-up of a new worktree from request to record. The fixture wires a project lookup, an
// action store, a terminal fake and the waiting records into one ProjectSetup, which tests alter
// to reach the failing paths. Each run leaves its outcome under its command, and a helper takes
// that record back out and turns it into text for comparison. The last test works on the records
// alone, with a simulated clock in place of waiting.
constexpr std::string_view test_device = "device-1";

class RecordingTerminals final : public SetupTerminals {
public:
  // Calls in the order they came, so a test can check the arguments and also that binding follows
  // opening.
  std::vector<std::string> calls;
  bool refuse_open = false;

  Result<api::StartedProjectAction> open_setup_terminal(const api::ProjectAction& action,
                                                        const std::filesystem::path& project,
                                                        const std::filesystem::path& worktree) override {
    // Logged before the refusal, so a refused attempt is recorded as well.
    calls.push_back("open " + action.id + " " + project.string() + " " + worktree.string());
    if (refuse_open) return fail("no pseudo-terminal left");
    return api::StartedProjectAction{action.id, action.name, {"t-1", worktree.string(), "/bin/sh"}};
  }
  Result<void> bind_terminal_to_chat(std::string_view terminal_id, std::string_view chat_id) override {
    calls.push_back("bind " + std::string(terminal_id) + " " + std::string(chat_id));
    return fail("Terminal not found");  // ignored: the set-up still counts
  }
};

struct ProjectSetupTest : RepoTest {
  TempDir dir;
  GitRepo repo{"proj"};
  // Declared before the set-up whose records use it, so it is destroyed after it. Tests advance it
  // by hand to age the records.
  rt::SimClock clock;
  // The transparent comparator lets the lookup search by string_view without building a string.
  std::map<std::string, registry::Space, std::less<>> spaces;
  std::shared_ptr<RecordingTerminals> terminals = std::make_shared<RecordingTerminals>();
  ProjectSetup setup;

  ProjectSetupTest() {
    repo.commit("a.txt", "a\n");
    setup.device_id = std::string(test_device);
    // Reads the map at call time, so projects a test adds after construction are found.
    setup.find_space = [this](std::string_view id) -> std::optional<registry::Space> {
      auto it = spaces.find(id);
      if (it == spaces.end()) return std::nullopt;
      return it->second;
    };
    setup.project_actions = std::make_shared<ProjectActionsStore>(dir / "project-actions.json",
                                                                  std::map<std::string, api::StoredProjectActions>{});
    setup.terminals = terminals;
    setup.records = std::make_shared<SetupRecords>(clock);
  }

  void add_space(std::string id, const std::filesystem::path& path, std::string device = std::string(test_device)) {
    registry::Space space;
    space.id = id;
    space.device_id = std::move(device);
    space.path = path.string();
    // The id was copied into the space first because it is moved into the key here. A second space
    // with the same id would be ignored, as emplace keeps the existing one.
    spaces.emplace(std::move(id), std::move(space));
  }
  void add_action(const std::string& space, const std::filesystem::path& root, std::string name, bool on_create) {
    api::ProjectActionDraft draft;
    draft.name = std::move(name);
    draft.command = "make setup";
    draft.run_on_worktree_create = on_create;
    // A failed ASSERT returns only from this helper; the calling test goes on.
    ASSERT_TRUE(setup.project_actions->upsert(space, root, std::nullopt, std::move(draft)));
  }

  // The record the run `command` leaves for chat "c1", as text.
  std::string record_of(std::string_view command, std::optional<std::string> space_id,
                        std::optional<std::filesystem::path> made, bool registry_usable = true,
                        std::string repo_path = {}) {
    doc::WorktreeSpec spec{repo_path.empty() ? repo.root().string() : repo_path, "main", std::move(space_id)};
    // The run always belongs to chat "c1", the chat the record is taken for below.
    auto done = run(start_project_setup(setup, registry_usable, std::string(command), "c1", spec, std::move(made)));
    if (!done) return "task: " + done.error().message();
    // Taking removes the record. "none" means that nothing was recorded, while "empty" is a record
    // with neither error nor terminal; the cases rely on that difference.
    auto record = setup.records->take("c1", command);
    if (!record) return "none";
    if (record->error) return "error: " + *record->error;
    if (record->terminal) return "terminal " + record->terminal->terminal.id + " for " + record->terminal->action_id;
    return "empty";
  }
};

TEST_F(ProjectSetupTest, EachProjectGetsItsRecord) {
  const auto worktree = dir / "wt";
  add_space("bare", repo.root());
  GitRepo other("other");
  other.commit("b.txt", "b\n");
  add_space("elsewhere", other.root());
  // The path is the right repository, so only the device can cause the refusal.
  add_space("far", repo.root(), "device-2");
  add_space("gone", dir / "missing");

  // "reused" passes no made worktree and still gets a record, an empty one. "standalone" has a
  // valid project and a made worktree, so its error comes from the unusable registry alone.
  const struct {
    std::string_view command;
    std::optional<std::string> space;
    std::optional<std::filesystem::path> made;
    bool registry_usable;
    std::string record;
  } cases[] = {
      {"reused", "bare", std::nullopt, true, "empty"},
      {"no-action", "bare", worktree, true, "empty"},
      {"standalone", "bare", worktree, false, "error: workspace host not wired"},
      {"unknown", "nope", worktree, true, "error: Project not found"},
      {"far", "far", worktree, true, "error: Project belongs to another device"},
      {"mismatch", "elsewhere", worktree, true, "error: Project path does not match worktree repository"},
      {"gone", "gone", worktree, true, "error: " + (dir / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(record_of(c.command, c.space, c.made, c.registry_usable), c.record) << c.command;
  // No project here has a stored action, and neither the empty records nor the errors may open a
  // terminal.
  EXPECT_TRUE(terminals->calls.empty());
}

TEST_F(ProjectSetupTest, TheSetupActionStartsForTheWorktreeAndIsBoundToTheChat) {
  // The project is registered through a link to the repository.
  const auto link = dir / "link";
  std::filesystem::create_directory_symlink(repo.root(), link);
  add_space("s1", link);
  // The flagged action sits between two unflagged ones, so taking the first or the last would
  // start the wrong one.
  add_action("s1", link, "Lint", false);
  add_action("s1", link, "Install", true);
  add_action("s1", link, "Test", false);
  const auto worktree = dir / "wt";

  // The fake fails each bind, yet the record still carries the terminal.
  EXPECT_EQ(record_of("cmd-1", "s1", worktree), "terminal t-1 for install");
  // The terminal is given the resolved repository path, not the link the project was registered
  // with. Comparing the paths as plain text would have reported a mismatch.
  const auto project = std::filesystem::canonical(repo.root()).string();
  EXPECT_EQ(terminals->calls,
            (std::vector<std::string>{"open install " + project + " " + worktree.string(), "bind t-1 c1"}));

  terminals->refuse_open = true;
  EXPECT_EQ(record_of("cmd-2", "s1", worktree), "error: no pseudo-terminal left");

  // Without terminals the action cannot start, and the window is told so.
  setup.terminals = nullptr;
  EXPECT_EQ(record_of("cmd-3", "s1", worktree), "error: Terminals are not available on this device");
  // Without project actions either, nothing is recorded at all.
  setup.project_actions = nullptr;
  EXPECT_EQ(record_of("cmd-4", "s1", worktree), "none");
}

TEST_F(ProjectSetupTest, AWaitingSetupIsTakenOnceByItsChatBeforeItExpires) {
  SetupRecords& records = *setup.records;
  records.put("cmd", {.chat_id = "c1", .terminal = std::nullopt, .error = "first", .written = {}});
  // A second record under the same command replaces the first, so "second" is what gets taken
  // below.
  records.put("cmd", {.chat_id = "c1", .terminal = std::nullopt, .error = "second", .written = {}});
  // A take with the wrong chat or the wrong command must not use up the record: the right pair
  // still finds it afterwards.
  EXPECT_FALSE(records.take("c2", "cmd"));
  EXPECT_FALSE(records.take("c1", "other"));
  auto taken = records.take("c1", "cmd");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->error, "second");
  EXPECT_FALSE(records.take("c1", "cmd"));

  records.put("late", {.chat_id = "c1", .terminal = std::nullopt, .error = std::nullopt, .written = {}});
  clock.advance(599s);
  records.put("fresh", {.chat_id = "c1", .terminal = std::nullopt, .error = std::nullopt, .written = {}});
  // At 599 seconds the record is still there. Taking it removes it, so it is put again for the
  // next step.
  EXPECT_TRUE(records.take("c1", "late"));
  records.put("late", {.chat_id = "c1", .terminal = std::nullopt, .error = std::nullopt, .written = {}});
  // Both records were put at 599 seconds and are now exactly 600 seconds old. Both are gone, so a
  // record has already expired at 600 seconds, not only after.
  clock.advance(600s);
  EXPECT_FALSE(records.take("c1", "late"));
  EXPECT_FALSE(records.take("c1", "fresh"));
}

}  // namespace
}  // namespace tessarin::engine::repos
