// What a chat's program is handed of its project's instruction files: the
// files it would find on its own, read within the checkout, and nothing a
// link, an import, a fifo or a huge file would bring in from elsewhere.
#include "harness/instructions/project_instructions.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs/regular_file.hpp"
#include "base/fs/store_files.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/planted_fifo.hpp"
#include "support/record_lock.hpp"

namespace tessarin::harness::instructions {
namespace {

// What was read, as "name below the folder=text" and "name below the
// folder!" for a file left out.
std::vector<std::string> seen(const ProjectInstructions& read, const std::filesystem::path& base) {
  // Files read come first and those left out after them, each list in its own order. How the two
  // were interleaved during the search is lost, so a nearer file that was left out still shows up
  // last.
  std::vector<std::string> out;
  for (const auto& file : read.files) out.push_back(file.path.lexically_relative(base).string() + "=" + file.text);
  // An import such as ~/.ssh/id_ed25519 is reported as it was written, which is a relative path.
  // Taking that relative to an absolute base would give an empty path, so it is shown unchanged.
  for (const auto& left : read.left_out)
    out.push_back((left.path.is_absolute() ? left.path.lexically_relative(base) : left.path).string() + "!");
  return out;
}

// One row: a tree to lay, the folder the chat runs in, the program whose files are looked for, and
// the exact list seen() must give, order included. A row that leaves out data gets a data folder
// beside the checkout.
struct Case {
  const char* name;
  // Written below the folder: "name=text", "name/-" a folder, "name->target"
  // a link, "name|" a fifo, "name#" a file past the cap.
  std::vector<std::string> files;
  std::string cwd;
  ProgramFiles which;
  std::vector<std::string> told;
  std::string data = "data";  // the engine's data folder, below the folder
};

// Makes one entry of a row's tree. The forms are tried in order and the plain "name=text" comes
// last, so a text that holds "->" or ends in "|", "#" or "/-" would be taken for another form.
void lay(const testing::TempDir& dir, const std::string& entry) {
  if (entry.ends_with("/-")) {
    // Two characters are cut, so "repo/.git/-" makes the folder repo/.git.
    std::filesystem::create_directories(dir.path() / entry.substr(0, entry.size() - 2));
  } else if (auto arrow = entry.find("->"); arrow != std::string::npos) {
    const auto link = dir.path() / entry.substr(0, arrow);
    std::filesystem::create_directories(link.parent_path());
    auto target = entry.substr(arrow + 2);
    // The temporary folder's path is known only at run time, so "@/home/.ssh/id" stands for an
    // absolute target below it. Other targets stay as written: "../secret" is resolved from the
    // link's own folder, and "/etc/hostname" is already absolute.
    if (target.starts_with("@/")) target = (dir.path() / target.substr(2)).string();
    // The target need not exist yet, so a link may be listed before its file, or lead nowhere at
    // all.
    std::filesystem::create_symlink(target, link);
  } else if (entry.ends_with("|")) {
    test::plant_fifo(dir.path() / entry.substr(0, entry.size() - 1));
  } else if (entry.ends_with("#")) {
    // One byte past the cap is the smallest size that must be left out.
    dir.write(entry.substr(0, entry.size() - 1), std::string(instruction_file_cap + 1, 'x'));
  } else {
    // The split is at the first "=", so later ones stay in the text.
    const auto equals = entry.find('=');
    dir.write(entry.substr(0, equals), entry.substr(equals + 1));
  }
}

TEST(ProjectInstructionFiles, EachProgramIsToldOnlyWhatLiesInItsCheckout) {
  // The imports row shows most rules at once. From repo/CLAUDE.md, @docs/style.md stays inside and
  // follows its file, @../secret resolves to secret beside the checkout and is left out, and the ~
  // path is left out under the name it was written with. The names in the fence and in the code
  // span are not imports, so they appear in neither list, although both files exist.
  const Case cases[] = {
      {"OpenCode: nearest first up to the top level",
       {"repo/.git/-", "repo/AGENTS.md=top", "repo/app/AGENTS.md=app", "repo/app/src/-"},
       "repo/app/src",
       ProgramFiles::opencode,
       {"repo/app/AGENTS.md=app", "repo/AGENTS.md=top"}},
      {"OpenCode: CLAUDE.md where no AGENTS.md is",
       {"repo/.git/-", "repo/CLAUDE.md=memory"},
       "repo",
       ProgramFiles::opencode,
       {"repo/CLAUDE.md=memory"}},
      {"nothing above the top level", {"AGENTS.md=above", "repo/.git/-"}, "repo", ProgramFiles::opencode, {}},
      {"a worktree's .git file ends the walk too", {"AGENTS.md=above", "tree/.git=gitdir: x"}, "tree",
       ProgramFiles::opencode, {}},
      {"a link within the checkout is read where it leads",
       {"repo/.git/-", "repo/docs/rules.md=shared", "repo/AGENTS.md->docs/rules.md"},
       "repo",
       ProgramFiles::opencode,
       {"repo/AGENTS.md=shared"}},
      {"a link out of the checkout is left out, and ends the search as the file would",
       {"secret=token", "repo/.git/-", "repo/AGENTS.md->../secret", "repo/CLAUDE.md=memory"},
       "repo",
       ProgramFiles::opencode,
       {"repo/AGENTS.md!"}},
      {"an absolute link out is left out",
       {"home/.ssh/id=key", "repo/.git/-", "repo/CLAUDE.md->@/home/.ssh/id"},
       "repo",
       ProgramFiles::claude_code,
       {"repo/CLAUDE.md!"}},
      {"a link in a folder on the way is left out",
       {"other/AGENTS.md=theirs", "repo/.git/-", "repo/sub->../other", "repo/AGENTS.md=ours"},
       "repo/sub",
       ProgramFiles::opencode,
       {"repo/AGENTS.md=ours", "repo/sub/AGENTS.md!"}},
      {"a fifo is left out without waiting for a writer",
       {"repo/.git/-", "repo/AGENTS.md|"},
       "repo",
       ProgramFiles::codex,
       {"repo/AGENTS.md!"}},
      {"a file past the cap is left out", {"repo/.git/-", "repo/AGENTS.md#"}, "repo", ProgramFiles::pi,
       {"repo/AGENTS.md!"}},
      {"Codex: from the top down, an override before AGENTS.md",
       {"repo/.git/-", "repo/AGENTS.md=top", "repo/app/AGENTS.md=app", "repo/app/AGENTS.override.md=override"},
       "repo/app",
       ProgramFiles::codex,
       {"repo/AGENTS.md=top", "repo/app/AGENTS.override.md=override"}},
      {"Pi: each folder's first file, from the top down",
       {"repo/.git/-", "repo/CLAUDE.md=top", "repo/app/AGENTS.md=app", "repo/app/CLAUDE.md=not read"},
       "repo/app",
       ProgramFiles::pi,
       {"repo/CLAUDE.md=top", "repo/app/AGENTS.md=app"}},
      {"Claude Code: the folder's memory and rules, by name",
       {"repo/.git/-", "repo/CLAUDE.md=memory", "repo/.claude/CLAUDE.md=inner", "repo/.claude/rules/b.md=b",
        "repo/.claude/rules/a.md=a", "repo/.claude/rules/notes.txt=no"},
       "repo",
       ProgramFiles::claude_code,
       {"repo/CLAUDE.md=memory", "repo/.claude/CLAUDE.md=inner", "repo/.claude/rules/a.md=a",
        "repo/.claude/rules/b.md=b"}},
      {"a rule linked to another project's file is left out",
       {"other/notes.md=theirs", "repo/.git/-", "repo/.claude/rules/r.md->../../../other/notes.md"},
       "repo",
       ProgramFiles::claude_code,
       {"repo/.claude/rules/r.md!"}},
      {"imports within the checkout follow their file, those leading out are left out",
       {"secret=token", "repo/.git/-", "repo/docs/style.md=style",
        "repo/CLAUDE.md=See @docs/style.md and @../secret and @~/.ssh/id_ed25519\n```\n@docs/fenced.md\n```\n`@docs/"
        "span.md`",
        "repo/docs/fenced.md=fenced", "repo/docs/span.md=span"},
       "repo",
       ProgramFiles::claude_code,
       {"repo/CLAUDE.md=See @docs/style.md and @../secret and @~/.ssh/id_ed25519\n```\n@docs/fenced.md\n```\n`@docs/"
        "span.md`",
        "repo/docs/style.md=style", "secret!", "~/.ssh/id_ed25519!"}},
      {"an import linked out is left out",
       {"secret=token", "repo/.git/-", "repo/AGENTS.md=Read @notes.md", "repo/notes.md->../secret"},
       "repo",
       ProgramFiles::codex,
       {"repo/AGENTS.md=Read @notes.md", "repo/notes.md!"}},
      {"a chat in the home folder is told nothing of the data folder by a link",
       {"home/.tessarin/ipc-token=token", "home/AGENTS.md->.tessarin/ipc-token"},
       "home",
       ProgramFiles::opencode,
       {"home/AGENTS.md!"},
       "home/.tessarin"},
      {"nor by an import",
       {"home/.tessarin/ipc-token=token", "home/CLAUDE.md=See @.tessarin/ipc-token"},
       "home",
       ProgramFiles::claude_code,
       {"home/CLAUDE.md=See @.tessarin/ipc-token", "home/.tessarin/ipc-token!"},
       "home/.tessarin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps one row's files from being found by the next.
    testing::TempDir dir;
    for (const auto& entry : c.files) lay(dir, entry);
    // The row's fifos are handed to the timed call below. Opening a fifo for reading normally
    // blocks until a writer comes, so a reader that simply opened it would hang the test.
    std::vector<std::filesystem::path> fifos;
    for (const auto& entry : c.files)
      if (entry.ends_with("|")) fifos.push_back(dir.path() / entry.substr(0, entry.size() - 1));
    // Declared outside the lambda, which fills it by reference, so the result is still there to
    // compare afterwards.
    ProjectInstructions read;
    EXPECT_TRUE(test::returns_within(fifos, [&] { read = read_project_instructions(dir.path() / c.cwd, c.which, dir.path() / c.data); }));
    // The whole list is compared in order, so a file too many, a missing one or a changed
    // precedence each fail the row.
    EXPECT_EQ(seen(read, dir.path()), c.told);
  }
}

// What a program that reads its files itself would be led to: the first
// of its files, from the chat's folder up to the checkout's top, that would
// take it outside the checkout or into the data folder; plain files within
// it, and links and imports that stay there, lead nowhere.
TEST(ProjectInstructionFiles, TheFirstFileThatWouldLeadAProgramOutside) {
  // found is the path reported, below the temporary folder, or none where nothing leads out.
  struct Presence {
    const char* name;
    std::vector<std::string> files;
    std::string cwd;
    std::optional<std::string> found;
  };
  // The path reported is the one the program would start from, not where the trail ends:
  // app/SOUL.md leads to docs/a.md, which leads to secret, and app/SOUL.md is named. For rules it
  // is the folder: a linked r.mdc is reported as repo/.cursor/rules. A dangling link brings
  // nothing in and is not reported, while a fifo is, even within the checkout.
  const Presence cases[] = {
      {"none", {"repo/.git/-", "repo/README.md=hi"}, "repo", std::nullopt},
      {"plain files of every program's", {"repo/.git/-", "repo/AGENTS.md=a", "repo/CLAUDE.md=c", "repo/GEMINI.md=g",
        "repo/.cursor/rules/deep/r.mdc=r", "repo/app/.claude/rules/r.md=x"}, "repo/app", std::nullopt},
      {"links and imports within", {"repo/.git/-", "repo/docs/a.md=shared @b.md", "repo/docs/b.md=b",
        "repo/CLAUDE.md->AGENTS.md", "repo/AGENTS.md->docs/a.md"}, "repo", std::nullopt},
      {"a link leading out", {"secret=token", "repo/.git/-", "repo/AGENTS.md->../secret"}, "repo", "repo/AGENTS.md"},
      {"a link within that leads on out", {"secret=token", "repo/.git/-", "repo/docs/a.md->../../secret",
        "repo/app/SOUL.md->../docs/a.md"}, "repo/app", "repo/app/SOUL.md"},
      {"an import from outside", {"secret=token", "repo/.git/-", "repo/GEMINI.md=see @../secret"}, "repo", "repo/GEMINI.md"},
      {"an import within that imports from outside", {"repo/.git/-", "repo/a.md=@/etc/hostname",
        "repo/app/CLAUDE.md=@../a.md"}, "repo/app", "repo/app/CLAUDE.md"},
      {"a dangling link", {"repo/.git/-", "repo/app/CLAUDE.md->nowhere"}, "repo/app", std::nullopt},
      {"a fifo", {"repo/.git/-", "repo/GEMINI.md|"}, "repo", "repo/GEMINI.md"},
      {"a rule of a folder above linked out", {"secret=token", "repo/.git/-", "repo/.cursor/rules/r.mdc->../../../secret",
        "repo/app/-"}, "repo/app", "repo/.cursor/rules"},
      {"a folder of rules that is a link", {"rules/r.md=x", "repo/.git/-", "repo/.claude/rules->../../rules"}, "repo",
       "repo/.claude/rules"},
      {"a file in the data folder", {"repo/.git/-", "repo/data/token=t", "repo/AGENTS.md->data/token"}, "repo",
       "repo/AGENTS.md"},
      {"nothing above the checkout counts", {"AGENTS.md->/etc/hostname", "repo/.git/-"}, "repo", std::nullopt},
      {"a folder of the data folder's own holding none", {"repo/.git/-", "repo/data/scratch/chat/-"},
       "repo/data/scratch/chat", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& entry : c.files) lay(dir, entry);
    const auto cwd = dir.path() / c.cwd;
    // The top bounds the search: a link in the folder above repo is never reached.
    const auto top = checkout_top(cwd);
    // The judging works from an open descriptor of the top. get() only lends it, so top_fd has to
    // stay alive through the call.
    auto top_fd = fs::open_folder(top);
    ASSERT_TRUE(top_fd);
    // Here the data folder is repo/data, inside the checkout. A link to data/token therefore stays
    // within the checkout and is still reported, while a chat that itself runs below repo/data is
    // not reported for its place alone.
    auto judged = judge_own_files(top_fd->get(), top, cwd, dir.path() / "repo" / "data");
    std::optional<std::filesystem::path> found;
    if (judged.leads_out) found = judged.leads_out->path.lexically_relative(dir.path());
    EXPECT_EQ(found, c.found ? std::optional<std::filesystem::path>(*c.found) : std::nullopt)
        << (judged.leads_out ? judged.leads_out->reason : "");
  }
}

TEST(ProjectInstructionFiles, OneTextUnderEachFilesName) {
  ProjectInstructions read;
  // These paths need not exist, since the text is built from what was read and no file is opened
  // again.
  read.files = {{"/p/AGENTS.md", "Be brief."}, {"/p/app/AGENTS.md", "Use ninja."}};
  // A blank line parts two files, and nothing is added after the last one.
  EXPECT_EQ(instruction_text(read),
            "Instructions from: /p/AGENTS.md\nBe brief.\n\nInstructions from: /p/app/AGENTS.md\nUse ninja.");
  // With nothing read there is no heading either, just an empty text.
  EXPECT_EQ(instruction_text({}), "");
  EXPECT_EQ(import_names("@a.md first\nmail me@example.com, then @b/c.md\t@d.md"),
            (std::vector<std::string>{"a.md", "b/c.md", "d.md"}));
}

// A store's database linked into the project under an instruction file's
// name (a hard-link backup): no program is told its bytes, and reading it
// costs the process none of its locks on it.
TEST(ProjectInstructionFiles, AStoresFileLinkedInUnderAnInstructionFilesNameIsLeftOutAndItsLocksStay) {
  testing::TempDir dir;
  dir.write("data/docs.sqlite3", "database");
  const auto database = dir.path() / "data" / "docs.sqlite3";
  // The lock is taken before any reading. POSIX drops all of a process's record locks on a file as
  // soon as it closes any descriptor of that file, so opening and closing the database under
  // another name would be enough to lose it.
  const test::HeldReadLock lock(database);
  ASSERT_TRUE(lock.held());
  // The database is noted as a store before the instruction files are read.
  auto noted = fs::note_store(database);
  ASSERT_TRUE(noted) << noted.error().message();
  std::filesystem::create_directories(dir.path() / "project");
  // A hard link is no symbolic link: project/AGENTS.md resolves to itself, within the project, so
  // its path does not show that the bytes are the database's. Both names are linked so that each
  // program in the loop below finds one it looks for.
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) std::filesystem::create_hard_link(database, dir.path() / "project" / name);
  for (const auto which : {ProgramFiles::claude_code, ProgramFiles::opencode, ProgramFiles::codex}) {
    const auto read = read_project_instructions(dir.path() / "project", which, dir.path() / "data");
    // The message is built only when the expectation fails, and then at least one file was read,
    // so front() has an element.
    EXPECT_TRUE(read.files.empty()) << seen(read, dir.path()).front();
    // This has to stop the test on failure, because front() on an empty list is undefined.
    ASSERT_FALSE(read.left_out.empty());
    EXPECT_EQ(read.left_out.front().reason, "in the engine's data folder");
    // A process's own record locks never conflict with each other, so only another process can
    // tell whether the lock is still held. Asking in each round shows which program's reading lost
    // it.
    EXPECT_TRUE(test::another_process_sees_a_lock(database)) << "reading the instruction files dropped the lock";
  }
}

}  // namespace
}  // namespace tessarin::harness::instructions
