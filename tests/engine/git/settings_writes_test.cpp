// What of a frozen copy's settings reaches the repository once its git
// ended: only the keys the command writes, with the values it must write;
// whatever else differs (an agent's edit of a copy it can write) is
// dropped and named.
#include "engine/git/settings_writes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/git/frozen_config.hpp"

namespace tessarin::engine::git {
namespace {

GitSetting local(std::string key, std::string value) { return {"local", std::move(key), std::move(value), false}; }
GitSetting in_copy(std::string key, std::string value) { return {"command", std::move(key), std::move(value), false}; }

TEST(SettingsWrites, OnlyTheKeysACommandWritesWithTheValuesItMustWriteAreCarried) {
  using Changes = std::vector<std::vector<std::string>>;
  const std::vector<GitSetting> judged = {
      local("core.bare", "false"),
      local("remote.origin.url", "https://user:secret@example.com/r.git"),
      local("remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"),
      local("branch.old.remote", "origin"),
      local("branch.old.merge", "refs/heads/old"),
  };
  // The copy as git leaves it: what was judged, and `added`.
  auto copy_with = [&](std::vector<GitSetting> added, std::vector<std::string> removed = {}) {
    std::vector<GitSetting> out;
    for (const auto& s : judged)
      if (std::find(removed.begin(), removed.end(), s.key) == removed.end()) out.push_back(in_copy(s.key, s.value));
    out.push_back(in_copy("extensions.worktreeconfig", "false"));
    out.insert(out.end(), added.begin(), added.end());
    return out;
  };
  const auto agents = {in_copy("core.fsmonitor", "touch MARK"), in_copy("agent.setting", "mine")};
  auto with_agents = [&](std::vector<GitSetting> added) {
    added.insert(added.end(), agents.begin(), agents.end());
    return added;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<GitSetting> copy;
    Changes changes;
    std::vector<std::string> dropped;
  };
  const std::vector<std::string> dropped_agents = {"core.fsmonitor", "agent.setting"};
  const Changes feat_upstream = {{"--add", "branch.feat.remote", "origin"}, {"--add", "branch.feat.merge", "refs/heads/feat"}};
  const std::vector<Case> cases = {
      {"a diff writes nothing", {"diff", "--stat", "HEAD"}, copy_with(with_agents({})), {}, dropped_agents},
      {"a status removes nothing", {"status", "--porcelain"}, copy_with({}, {"remote.origin.url"}), {},
       {"remote.origin.url"}},
      {"a tracking switch",
       {"checkout", "--track", "origin/feat", "--"},
       copy_with(with_agents({in_copy("branch.feat.remote", "origin"), in_copy("branch.feat.merge", "refs/heads/feat")})),
       feat_upstream,
       dropped_agents},
      {"a tracking switch's merge ref rewritten",
       {"checkout", "--track", "origin/feat", "--"},
       copy_with({in_copy("branch.feat.remote", "origin"), in_copy("branch.feat.merge", "refs/heads/other")}),
       {},
       {"branch.feat.remote", "branch.feat.merge"}},
      {"a tracking switch's remote rewritten",
       {"checkout", "--track", "origin/feat", "--"},
       copy_with({in_copy("branch.feat.remote", "."), in_copy("branch.feat.merge", "refs/heads/feat")}),
       {},
       {"branch.feat.remote", "branch.feat.merge"}},
      {"another branch's upstream beside a tracking switch",
       {"checkout", "--track", "origin/feat", "--"},
       copy_with({in_copy("branch.feat.remote", "origin"), in_copy("branch.feat.merge", "refs/heads/feat"),
                  in_copy("branch.main.pushremote", "origin")}),
       feat_upstream,
       {"branch.main.pushremote"}},
      {"the branch a checkout makes after a remote's",
       {"checkout", "feat", "--"},
       copy_with({in_copy("branch.feat.remote", "origin"), in_copy("branch.feat.merge", "refs/heads/feat")}),
       feat_upstream,
       {}},
      {"a tracking switch by git switch",
       {"switch", "--track", "origin/feat", "--"},
       copy_with(with_agents({in_copy("branch.feat.remote", "origin"), in_copy("branch.feat.merge", "refs/heads/feat")})),
       feat_upstream,
       dropped_agents},
      {"the branch git switch makes after a remote's",
       {"switch", "feat", "--"},
       copy_with({in_copy("branch.feat.remote", "origin"), in_copy("branch.feat.merge", "refs/heads/feat")}),
       feat_upstream,
       {}},
      {"a detached switch follows nothing",
       {"switch", "--detach", "origin/feat", "--"},
       copy_with({in_copy("branch.feat.remote", "origin"), in_copy("branch.feat.merge", "refs/heads/feat")}),
       {},
       {"branch.feat.remote", "branch.feat.merge"}},
      {"a local branch followed",
       {"branch", "--track", "feature", "main"},
       copy_with({in_copy("branch.feature.remote", "."), in_copy("branch.feature.merge", "refs/heads/main")}),
       {{"--add", "branch.feature.remote", "."}, {"--add", "branch.feature.merge", "refs/heads/main"}},
       {}},
      {"a new worktree's branch",
       {"worktree", "add", "--no-checkout", "-b", "feat", "--", "/w/feat", "origin/feat"},
       copy_with(with_agents({in_copy("branch.feat.remote", "origin"), in_copy("branch.feat.merge", "refs/heads/feat")})),
       feat_upstream,
       dropped_agents},
      {"a rename moves the branch's settings and nothing else",
       {"branch", "-m", "old", "new"},
       copy_with({in_copy("branch.new.remote", "origin"), in_copy("branch.new.merge", "refs/heads/old"),
                  in_copy("branch.new.pushremote", "elsewhere")},
                 {"branch.old.remote", "branch.old.merge"}),
       {{"--unset-all", "branch.old.remote"},
        {"--unset-all", "branch.old.merge"},
        {"--add", "branch.new.remote", "origin"},
        {"--add", "branch.new.merge", "refs/heads/old"}},
       {"branch.new.pushremote"}},
      {"a deleted branch's settings go, and only its",
       {"branch", "-D", "--", "old"},
       copy_with({}, {"branch.old.remote", "branch.old.merge", "remote.origin.fetch"}),
       {{"--unset-all", "branch.old.remote"}, {"--unset-all", "branch.old.merge"}},
       {"remote.origin.fetch"}},
      {"a rename's moved value rewritten",
       {"branch", "-m", "old", "new"},
       copy_with({in_copy("branch.new.remote", "origin"), in_copy("branch.new.merge", "refs/heads/other")},
                 {"branch.old.remote", "branch.old.merge"}),
       {{"--unset-all", "branch.old.remote"}, {"--add", "branch.new.remote", "origin"}},
       {"branch.old.merge", "branch.new.merge"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto written = written_settings(judged, c.copy, settings_writes(c.args));
    EXPECT_EQ(frozen_config_changes(judged, written.after), c.changes);
    EXPECT_EQ(written.dropped, c.dropped);
  }
}

}  // namespace
}  // namespace tessarin::engine::git
