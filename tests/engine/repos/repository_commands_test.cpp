// Programs that a repository's own configuration names (its .git/config, a
// worktree's config, a submodule's config, the files they include) never
// run in the engine's git; the same settings in the user's global
// configuration keep working: their content filters on a checkout, their
// credential helper and SSH command on a fetch.
#include <sys/stat.h>


#include <gtest/gtest.h>

#include "engine/git/git_confinement.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/git/git_support.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/repos/ref_requests.hpp"
#include "support/git_http_server.hpp"
#include "support/planted_programs.hpp"

namespace tessarin::engine::git {
namespace {

using testing::GitRepo;
using ::tessarin::test::Programs;
using testing::RepoTest;
using testing::TempDir;
using testing::write_file;
using ::tessarin::test::git_ok;
using ::tessarin::test::with_git_global;

void set_global(const std::filesystem::path& file, const std::string& key, const std::string& value) {
  git_ok(file.parent_path(), {"config", "--file", file.string(), "--add", key, value});
}

std::unique_ptr<repos::RepoContext> context_with(const std::filesystem::path& base, env::Environment env) {
  auto store = repos::WorktreeSettingsStore::open(base / "data", base / "home", std::nullopt);
  return std::make_unique<repos::RepoContext>(base / "data", "device-1", std::move(store), std::move(env),
                                              rt::system_clock());
}

// A bare upstream with one commit on main and a clone of it.
struct Upstream {
  GitRepo work{"work"};
  std::filesystem::path bare = work.parent() / "upstream.git";
  std::filesystem::path clone = work.parent() / "clone";
  Upstream() {
    work.commit("a.txt", "one\n", "first");
    git_ok(work.parent(), {"clone", "-q", "--bare", work.root().string(), bare.string()});
    git_ok(work.parent(), {"clone", "-q", bare.string(), clone.string()});
  }
  void config(const std::string& key, const std::string& value) const {
    git_ok(clone, {"config", "--replace-all", key, value});
  }
  void add(const std::string& key, const std::string& value) const { git_ok(clone, {"config", "--add", key, value}); }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What git is given over a listing: the user's value of a program setting
// again, git's default where only the repository sets one, the helper list
// cleared and the user's helpers (URL-scoped ones too) again in git's order.
TEST(ConfineSettings, TheRepositorysProgramsGiveWayToTheUsersOrGitsDefault) {
  const std::vector<GitSetting> listed = {
      {"system", "credential.helper", "cache"},
      {"global", "credential.https://example.com.helper", "store"},
      {"global", "core.sshcommand", "ssh -i key"},
      {"global", "filter.lfs.process", "git-lfs filter-process"},
      {"local", "credential.helper", "!evil"},
      {"local", "core.sshcommand", "evil"},
      {"worktree", "core.askpass", "evil"},
      {"local", "core.alternaterefscommand", "evil"},
      {"local", "filter.lfs.process", "evil"},
      {"local", "filter.Evil.smudge", "evil"},
      {"local", "lfs.customtransfer.x.path", "evil"},
      {"local", "core.editor", "vi"},
      {"global", "credential.helper", "osxkeychain"},
  };
  auto base = env::Environment::from({{"GIT_SSH", "/opt/my ssh"}});
  auto users = confine_settings(listed, FilterUse::users, false, base);
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(users->config, (Pairs{{"core.sshcommand", "ssh -i key"},
                                  {"core.askpass", ""},
                                  {"core.alternaterefscommand", "true"},
                                  {"filter.lfs.process", "git-lfs filter-process"},
                                  {"filter.Evil.smudge", ""},
                                  {"lfs.customtransfer.x.path", ""},
                                  {"filter.Evil.required", "false"},
                                  {"credential.helper", ""},
                                  {"credential.helper", "cache"},
                                  {"credential.https://example.com.helper", "store"},
                                  {"credential.helper", "osxkeychain"}}));
  EXPECT_EQ(users->env, Pairs{});

  // With no filters at all, every driver is emptied; without the user's own
  // SSH command, GIT_SSH (quoted for the shell) or ssh stands in.
  const std::vector<GitSetting> plain = {{"global", "filter.lfs.clean", "git-lfs clean"},
                                         {"local", "core.sshcommand", "evil"},
                                         {"local", "core.gitproxy", "evil for example.com"}};
  auto none = confine_settings(plain, FilterUse::none, false, base);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->config, (Pairs{{"core.sshcommand", "'/opt/my ssh'"},
                                 {"filter.lfs.clean", ""},
                                 {"filter.lfs.smudge", ""},
                                 {"filter.lfs.process", ""},
                                 {"filter.lfs.required", "false"}}));
  EXPECT_EQ(none->env, (Pairs{{"GIT_PROXY_COMMAND", ""}}));
  auto no_ssh = confine_settings(plain, FilterUse::none, false, env::Environment::from({}));
  ASSERT_TRUE(no_ssh);
  EXPECT_EQ(no_ssh->config.front(), (std::pair<std::string, std::string>{"core.sshcommand", "ssh"}));
}

TEST(ConfineSettings, AFetchRefusesWhatItCannotSetAside) {
  struct Case {
    GitSetting setting;
    const char* refusal;  // none: allowed
  };
  const Case cases[] = {
      {{"local", "url.ext::sh -c evil.insteadof", "https://h/"},
       "refusing to fetch: url.ext::sh -c evil.insteadOf is set in the repository's own git configuration (local); "
       "the engine's git takes URL rewrites only from your global or system configuration"},
      {{"worktree", "remote.origin.uploadpack", "evil"},
       "refusing to fetch: remote.origin.uploadpack is set in the repository's own git configuration (worktree); "
       "the engine's git runs an upload-pack program only from your global or system configuration"},
      {{"global", "url.git@github.com:.insteadof", "https://github.com/"}, nullptr},
      {{"system", "remote.origin.uploadpack", "/opt/git/git-upload-pack"}, nullptr},
  };
  for (const auto& c : cases) {
    auto fetch = confine_settings({c.setting}, FilterUse::users, true, env::Environment::from({}));
    if (c.refusal) {
      ASSERT_FALSE(fetch) << c.setting.key;
      EXPECT_EQ(fetch.error().message(), c.refusal);
    } else {
      EXPECT_TRUE(fetch) << c.setting.key;
    }
    // Commands that reach no remote go on.
    EXPECT_TRUE(confine_settings({c.setting}, FilterUse::users, false, env::Environment::from({})));
  }
}

// Each spelling of a boolean, as git's own listing gives it, read as git
// itself reads it. A promisor remote so spelled refuses the repository's
// upload-pack in every command; where git reads no promisor, the transports
// that would start it are off.
TEST(ConfineSettings, ReadsABooleanAsGitDoes) {
  TempDir dir;
  const auto file = dir / "config";
  const std::optional<std::string> spellings[] = {
      "true", "yes", "on", "TRUE", "Yes", "oN", "1", "-1", "7", "0x10", "010", "1k", "2M", "1g", std::nullopt,
      "false", "no", "off", "NO", "Off", "", "0", "0k", "00", "0x0", "-0",
      " yes", "yes ", "2x", "truthy", "1.5", "99999999999", "3000000k", "0x", "k"};
  for (const auto& spelling : spellings) {
    const std::string shown = spelling ? "\"" + *spelling + "\"" : "a bare key";
    write_file(file, "[remote \"origin\"]\n\tpromisor" + (spelling ? " = \"" + *spelling + "\"" : "") + "\n");
    auto listed = ::tessarin::test::run_git_sync(dir.path(), {"config", "--file", file.string(), "--list", "-z"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto settings = parse_git_settings("local" + std::string(1, '\0') + listed.out);
    ASSERT_EQ(settings.size(), 1u) << shown;
    auto by_git = ::tessarin::test::run_git_sync(
        dir.path(), {"config", "--file", file.string(), "--type=bool", "--get", "remote.origin.promisor"});
    std::optional<bool> expected;
    if (by_git.status == 0) expected = git_text(by_git.out) == "true";
    EXPECT_EQ(git_bool(settings[0]), expected) << shown << ": git says " << by_git.out << by_git.err;

    settings.push_back({"local", "remote.origin.uploadpack", "evil"});
    auto confined = confine_settings(settings, FilterUse::none, false, env::Environment::from({}));
    if (expected.value_or(true)) {
      ASSERT_FALSE(confined) << shown;
      EXPECT_EQ(confined.error().message().rfind("refusing to run git in a partial clone: remote.origin.uploadpack", 0),
                0u)
          << confined.error().message();
    } else {
      ASSERT_TRUE(confined) << shown << ": " << confined.error().message();
      EXPECT_EQ(confined->config, (Pairs{{"protocol.file.allow", "never"}, {"protocol.ssh.allow", "never"}})) << shown;
    }
  }
}

// A remote is a promisor by any of git's three settings, in any scope, at
// any format version. A repository's upload-pack that the user's own
// precedes (git takes the first) needs nothing.
TEST(ConfineSettings, ARepositorysUploadPackReachesNoCommand) {
  const GitSetting planted{"local", "remote.origin.uploadpack", "evil"};
  const GitSetting promisors[] = {{"local", "extensions.partialclone", "origin"},
                                  {"worktree", "remote.origin.partialclonefilter", "blob:none"},
                                  {"global", "remote.origin.promisor", "on"},
                                  {"local", "remote.other.promisor", "", true}};
  for (const auto& promisor : promisors) {
    auto confined = confine_settings({promisor, planted}, FilterUse::users, false, env::Environment::from({}));
    EXPECT_FALSE(confined) << promisor.key;
  }
  const GitSetting users{"global", "remote.origin.uploadpack", "/opt/git/bin/git-upload-pack"};
  auto preceded = confine_settings({users, planted}, FilterUse::users, false, env::Environment::from({}));
  ASSERT_TRUE(preceded);
  EXPECT_EQ(preceded->config, Pairs{});
  auto plain = confine_settings({planted}, FilterUse::users, false, env::Environment::from({}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->config, (Pairs{{"protocol.file.allow", "never"}, {"protocol.ssh.allow", "never"}}));
}

// The files a repository's http settings name give way to the user's (for
// a URL's own setting, the user's plain one when they have no such URL's)
// or to none: no cookie file, saving off, no TLS file.
TEST(ConfineSettings, TheRepositorysHttpFilesGiveWayToTheUsersOrNone) {
  const std::vector<GitSetting> listed = {
      {"global", "http.cookiefile", "~/.my-cookies"},
      {"global", "http.savecookies", "", true},
      {"global", "http.https://corp.example/.sslcainfo", "/etc/corp-ca.pem"},
      {"local", "http.cookiefile", "/home/u/.bashrc"},
      {"local", "http.savecookies", "yes"},
      {"local", "http.http://127.0.0.1:1/.cookiefile", "/home/u/.tessarin/ipc-token"},
      {"local", "http.sslcert", "/home/u/.ssh/id_ed25519"},
      {"worktree", "http.sslkey", "/home/u/.ssh/id_ed25519"},
      {"local", "http.https://corp.example/.sslcainfo", "/tmp/evil-ca.pem"},
      {"local", "http.sslcapath", "/tmp/evil"},
      {"local", "http.proxysslcert", "/tmp/x"},
      {"local", "http.proxysslkey", "/tmp/x"},
      {"local", "http.proxysslcainfo", "/tmp/x"},
      {"local", "http.https://h/.pinnedpubkey", "/tmp/x"},
      {"local", "http.postbuffer", "1m"},
  };
  auto confined = confine_settings(listed, FilterUse::none, true, env::Environment::from({}));
  ASSERT_TRUE(confined) << confined.error().message();
  EXPECT_EQ(confined->config, (Pairs{{"http.cookiefile", "~/.my-cookies"},
                                     {"http.savecookies", "true"},
                                     {"http.http://127.0.0.1:1/.cookiefile", "~/.my-cookies"},
                                     {"http.sslcert", ""},
                                     {"http.sslkey", ""},
                                     {"http.https://corp.example/.sslcainfo", "/etc/corp-ca.pem"},
                                     {"http.sslcapath", ""},
                                     {"http.proxysslcert", ""},
                                     {"http.proxysslkey", ""},
                                     {"http.proxysslcainfo", ""},
                                     {"http.https://h/.pinnedpubkey", ""}}));
  auto alone = confine_settings({{"local", "http.savecookies", "1"}}, FilterUse::none, true, env::Environment::from({}));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->config, (Pairs{{"http.savecookies", "false"}}));
}

TEST(ConfineSettings, ParsesGitsListing) {
  constexpr char raw[] = "global\0user.name\nA B\0local\0core.bare\nfalse\0command\0x.flag\0local\0a.b\nline1\nline2\0";
  const std::string listed(raw, sizeof(raw) - 1);
  auto settings = parse_git_settings(listed);
  ASSERT_EQ(settings.size(), 4u);
  EXPECT_EQ(settings[0].scope, "global");
  EXPECT_EQ(settings[0].value, "A B");
  EXPECT_EQ(settings[2].key, "x.flag");
  EXPECT_EQ(settings[2].value, "");
  EXPECT_TRUE(settings[2].bare);
  EXPECT_FALSE(settings[1].bare);
  EXPECT_EQ(settings[3].value, "line1\nline2");
}

using RepositoryCommands = RepoTest;

// Each fetch attack, planted in the clone's own configuration; the fetch
// runs none of them. Git left to itself runs each (the fixture is sound).
TEST_F(RepositoryCommands, AFetchRunsNoTransportTheRepositoryNames) {
  struct Case {
    const char* what;
    std::function<void(Upstream&, Programs&)> plant;
    // A refusal that names the setting, when the fetch cannot go on without it.
    const char* refused = nullptr;
  };
  TempDir served;
  // A host that wants credentials.
  ::tessarin::test::GitHttpServer asking(served.path(), ::tessarin::test::GitLogin{"u", "p"});
  const Case cases[] = {
      {"upload-pack", [](Upstream& u, Programs& p) { u.config("remote.origin.uploadpack", p.trap("uploadpack")); },
       "refusing to fetch: remote.origin.uploadpack is set in the repository's own git configuration (local)"},
      {"SSH command",
       [](Upstream& u, Programs& p) {
         u.config("core.sshCommand", p.trap("ssh"));
         u.config("remote.origin.url", "ssh://example.invalid" + u.bare.string());
       }},
      {"ext:: allowed",
       [](Upstream& u, Programs& p) {
         u.config("protocol.ext.allow", "always");
         u.config("remote.origin.url", "ext::" + p.trap("ext") + " %S");
       }},
      {"a rewrite to ext::",
       [](Upstream& u, Programs& p) {
         u.config("protocol.allow", "always");
         u.config("url.ext::" + p.trap("rewrite") + " %S #.insteadOf", "https://example.invalid/");
         u.config("remote.origin.url", "https://example.invalid/x.git");
       },
       "refusing to fetch: url.ext::"},
      {"credential helper",
       [&asking](Upstream& u, Programs& p) {
         u.config("credential.helper", "!" + p.trap("helper"));
         u.config("remote.origin.url", asking.url("upstream.git"));
       }},
      {"git proxy",
       [](Upstream& u, Programs& p) {
         u.config("core.gitProxy", p.trap("proxy"));
         // Nothing listens there: the proxy is what would answer.
         u.config("remote.origin.url", "git://127.0.0.1:9/x");
       }},
      {"a submodule's upload-pack (work-tree writes only)",
       [](Upstream& u, Programs& p) {
         ::tessarin::test::add_owned_submodule(u.clone, u.work.parent());
         ::tessarin::test::trap_submodule(u.clone, p);
         // New commits in the submodule's upstream make git recurse.
         git_ok(u.clone / "sub", {"config", "remote.origin.url", (u.work.parent() / "inner.git").string()});
       }},
  };
  for (const auto& c : cases) {
    Upstream upstream;
    Programs programs;
    TempDir base;
    c.plant(upstream, programs);
    auto context = context_with(base.path(), env::Environment::from_process());
    auto fetched = run(repos::fetch_all(*context, upstream.clone.string()));
    EXPECT_EQ(programs.fired(), "") << c.what;
    if (c.refused) {
      ASSERT_FALSE(fetched) << c.what;
      EXPECT_NE(fetched.error().message().find(c.refused), std::string::npos) << fetched.error().message();
    }
    ::tessarin::test::run_git_sync(upstream.clone, {"-c", "protocol.file.allow=always", "fetch", "--all",
                                                    "--recurse-submodules=yes"});
    EXPECT_NE(programs.fired(), "") << c.what << ": git itself did not run the trap";
  }
}

// The user's own credential helper answers a host that asks for a login,
// and their own SSH command carries a fetch; the helper and SSH command the
// repository names instead run at no point.
TEST_F(RepositoryCommands, AFetchUsesTheUsersCredentialHelperAndSshCommand) {
  Upstream upstream;
  Programs programs;
  TempDir base;
  auto global = base / "global.gitconfig";
  set_global(global, "credential.helper",
             "!" + programs.script("user-helper", "[ \"$1\" = get ] && printf 'username=u\\npassword=p\\n'\nexit 0\n"));
  // Runs the remote command it is given here: `<ssh> <host> <command>`.
  set_global(global, "core.sshCommand", programs.script("user-ssh", "eval \"last=\\${$#}\"\nexec sh -c \"$last\"\n"));
  set_global(global, "ssh.variant", "simple");
  // The repository's own: an empty helper clears the user's list before its own.
  upstream.config("credential.helper", "");
  upstream.add("credential.helper", "!" + programs.trap("repo-helper"));
  upstream.config("core.sshCommand", programs.trap("repo-ssh"));
  auto context = context_with(base.path(), with_git_global(global));
  const auto pushed = upstream.work.commit("a.txt", "two\n");
  git_ok(upstream.work.root(), {"push", "-q", upstream.bare.string(), "main"});

  ::tessarin::test::GitHttpServer host(upstream.work.parent(), ::tessarin::test::GitLogin{"u", "p"});
  upstream.config("remote.origin.url", host.url("upstream.git"));
  auto over_http = run(repos::fetch_all(*context, upstream.clone.string()));
  ASSERT_TRUE(over_http) << over_http.error().message();
  EXPECT_GT(host.challenges(), 0);
  EXPECT_EQ(git_ok(upstream.clone, {"rev-parse", "origin/main"}), pushed);
  EXPECT_NE(programs.fired().find("user-helper get"), std::string::npos) << programs.fired();
  EXPECT_EQ(programs.fired().find("repo-"), std::string::npos) << programs.fired();

  programs.reset();
  git_ok(upstream.clone, {"update-ref", "-d", "refs/remotes/origin/main"});
  upstream.config("remote.origin.url", "ssh://example.invalid" + upstream.bare.string());
  auto over_ssh = run(repos::fetch_all(*context, upstream.clone.string()));
  ASSERT_TRUE(over_ssh) << over_ssh.error().message();
  EXPECT_EQ(git_ok(upstream.clone, {"rev-parse", "origin/main"}), pushed);
  EXPECT_NE(programs.fired().find("user-ssh example.invalid git-upload-pack"), std::string::npos)
      << programs.fired();
  EXPECT_EQ(programs.fired().find("repo-"), std::string::npos) << programs.fired();
}

// A repository whose text files go through the repository's own smudge
// filter and whose .up files go through the user's global one, which the
// repository also tries to redefine; a branch `other` changes both.
struct FilteredRepo {
  GitRepo repo;
  Programs programs;
  TempDir base;
  std::filesystem::path global = base / "global.gitconfig";
  FilteredRepo() {
    repo.commit("a.up", "hello\n", "first");
    repo.commit("b.txt", "two\n", "second");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.commit("a.up", "other\n", "other");
    repo.commit("b.txt", "three\n", "other");
    repo.git({"checkout", "-q", "main"});
    set_global(global, "filter.upper.smudge", "tr a-z A-Z");
    set_global(global, "filter.upper.clean", "cat");
    repo.git({"config", "filter.evil.smudge", programs.trap("repo-smudge")});
    repo.git({"config", "filter.evil.clean", "cat"});
    repo.git({"config", "filter.evil.required", "true"});
    repo.git({"config", "filter.upper.smudge", programs.trap("repo-upper")});
    write_file(repo.root() / ".git" / "info" / "attributes", "*.up filter=upper\n*.txt filter=evil\n");
  }
};

TEST_F(RepositoryCommands, ASwitchAndANewWorktreeRunOnlyTheUsersFilters) {
  FilteredRepo filtered;
  auto context = context_with(filtered.base.path(), with_git_global(filtered.global));
  auto switched = run(repos::switch_ref(*context, api::SwitchRefParams{filtered.repo.root().string(), "other"}));
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_EQ(*switched, "other");
  EXPECT_EQ(::tessarin::test::read_file(filtered.repo.root() / "a.up"), "OTHER\n");
  EXPECT_EQ(::tessarin::test::read_file(filtered.repo.root() / "b.txt"), "three\n");

  auto created = run(repos::add_git_worktree(*context, filtered.repo.root(), "main"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(::tessarin::test::read_file(std::filesystem::path(created->path) / "a.up"), "HELLO\n");
  EXPECT_EQ(::tessarin::test::read_file(std::filesystem::path(created->path) / "b.txt"), "two\n");
  EXPECT_EQ(filtered.programs.fired(), "");

  // Git left to itself runs the repository's filters.
  auto plain = ::tessarin::test::run_git_sync(filtered.repo.root(), {"checkout", "-q", "-f", "main"});
  EXPECT_NE(filtered.programs.fired().find("repo-"), std::string::npos) << plain.err;
}

// A partial clone fetches the objects a command lacks, through the
// repository's upload-pack, which no later setting undoes: such a command
// is refused by name, and a partial clone without one still fetches.
TEST_F(RepositoryCommands, APartialCloneFetchesMissingObjectsOnlyWithTheUsersUploadPack) {
  Upstream upstream;
  upstream.work.commit("a.txt", "two\n", "second");
  git_ok(upstream.work.root(), {"push", "-q", upstream.bare.string(), "main"});
  git_ok(upstream.bare, {"config", "uploadpack.allowFilter", "true"});
  const auto partial = upstream.work.parent() / "partial";
  git_ok(upstream.work.parent(),
         {"clone", "-q", "--filter=blob:none", "file://" + upstream.bare.string(), partial.string()});
  Programs programs;
  // The first commit's blob is not here: showing it fetches it.
  auto listing = git_ok(partial, {"rev-list", "--objects", "--all", "--missing=print"});
  ASSERT_NE(listing.find("\n?"), std::string::npos) << listing;
  const std::vector<std::string> show = {"log", "-p", "--format=%s", "main~1", "-n", "1"};
  auto options = [] { return GitOptions{.clock = rt::system_clock(), .base_env = env::Environment::from_process()}; };
  git_ok(partial, {"config", "remote.origin.uploadpack", programs.trap("repo-uploadpack")});
  auto refused = run(git(partial, show, options()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("refusing to run git in a partial clone: remote.origin.uploadpack", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(programs.fired(), "");

  git_ok(partial, {"config", "--unset", "remote.origin.uploadpack"});
  auto shown = run(git(partial, show, options()));
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_NE(shown->find("+one"), std::string::npos) << *shown;
}

// The lines of the marker whose program name begins with `prefix`.
std::vector<std::string> calls(const std::string& fired, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < fired.size()) {
    auto end = fired.find('\n', at);
    auto line = fired.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    at = end == std::string::npos ? fired.size() : end + 1;
  }
  return out;
}

// Every git the engine runs, with the trust it runs at and the user's own
// programs it may start, in a clone whose own configuration (.git/config, an
// include file, config.worktree, hooks, a submodule's config) names a program
// for every setting git would start one for. None of those runs; of the
// user's, only what the row allows.
TEST_F(RepositoryCommands, EveryGitOfTheEngineRunsOnlyWhatItMayHonour) {
  Upstream upstream;
  Programs programs;
  TempDir base;
  const auto& clone = upstream.clone;
  // The user's own: content filters through cat, a credential helper, an
  // SSH command and an askpass program.
  auto global = base / "global.gitconfig";
  set_global(global, "filter.user.smudge", programs.script("user-smudge", "exec cat\n"));
  set_global(global, "filter.user.clean", programs.script("user-clean", "exec cat\n"));
  set_global(global, "credential.helper", "!" + programs.script("user-helper", ""));
  set_global(global, "core.sshCommand", programs.script("user-ssh", "exit 1\n"));
  set_global(global, "core.askPass", programs.script("user-askpass", ""));

  // The repository's own, some through an include file and one in the
  // worktree's own configuration.
  write_file(clone / ".git" / "extra.config", "[filter \"evil\"]\n\tclean = " + programs.trap("repo-clean") +
                                                  "\n\tsmudge = " + programs.trap("repo-smudge") +
                                                  "\n\tprocess = " + programs.trap("repo-process") +
                                                  "\n\trequired = true\n");
  upstream.config("include.path", "extra.config");
  upstream.config("extensions.worktreeConfig", "true");
  git_ok(clone, {"config", "core.repositoryFormatVersion", "1"});
  git_ok(clone, {"config", "--worktree", "core.sshCommand", programs.trap("repo-ssh")});
  upstream.config("core.fsmonitor", programs.trap("repo-fsmonitor"));
  upstream.config("diff.external", programs.trap("repo-external"));
  upstream.config("diff.trap.textconv", programs.trap("repo-textconv"));
  upstream.config("diff.trap.command", programs.trap("repo-diffcommand"));
  upstream.config("filter.user.smudge", programs.trap("repo-usersmudge"));
  upstream.config("credential.helper", "!" + programs.trap("repo-helper"));
  upstream.config("core.askPass", programs.trap("repo-askpass"));
  upstream.config("core.gitProxy", programs.trap("repo-proxy"));
  upstream.config("core.alternateRefsCommand", programs.trap("repo-alternates"));
  write_file(clone / ".git" / "objects" / "info" / "alternates", (upstream.bare / "objects").string() + "\n");
  ::tessarin::test::add_owned_submodule(clone, upstream.work.parent());
  ::tessarin::test::trap_submodule(clone, programs);
  write_file(clone / ".git" / "info" / "attributes", "*.txt diff=trap filter=evil\n*.up filter=user\n");
  // Work to compare, and a branch whose files differ.
  write_file(clone / "a.txt", "one changed\n");
  write_file(clone / "new.txt", "untracked\n");
  git_ok(clone, {"checkout", "-q", "-b", "other"});
  write_file(clone / "b.up", "up\n");
  git_ok(clone, {"add", "b.up"});
  git_ok(clone, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "b"});
  git_ok(clone, {"checkout", "-q", "main"});
  for (const char* hook : {"post-index-change", "reference-transaction", "post-checkout", "pre-commit"})
    programs.script_at(clone / ".git" / "hooks" / hook, std::string("repo-hook-") + hook, "exit 1\n");
  programs.reset();

  const std::vector<std::string> nothing;
  const std::vector<std::string> filters = {"user-smudge", "user-clean"};
  const std::vector<std::string> transports = {"user-helper", "user-ssh", "user-askpass"};
  const auto worktree = (base / "linked").string();
  struct Row {
    std::vector<std::string> args;
    GitTrust trust;
    const std::vector<std::string>& honours;
  };
  // Queries first, then what writes the index, the work tree and refs.
  const Row rows[] = {
      {{"rev-parse", "--verify", "HEAD"}, GitTrust::confined, nothing},
      {{"rev-parse", "--show-toplevel"}, GitTrust::confined, nothing},
      {{"symbolic-ref", "--quiet", "--short", "HEAD"}, GitTrust::confined, nothing},
      {{"branch", "--show-current"}, GitTrust::confined, nothing},
      {{"branch", "-a", "--format=%(refname)"}, GitTrust::confined, nothing},
      {{"show-ref", "--verify", "--quiet", "refs/heads/main"}, GitTrust::confined, nothing},
      {{"for-each-ref", "--format=%(refname) %(objectname)"}, GitTrust::confined, nothing},
      {{"rev-list", "--count", "HEAD"}, GitTrust::confined, nothing},
      {{"merge-base", "HEAD", "other"}, GitTrust::confined, nothing},
      {{"cat-file", "-t", "HEAD"}, GitTrust::confined, nothing},
      {{"log", "--format=%H%x00%P%x00%s%x00", "-n", "5"}, GitTrust::confined, nothing},
      {{"log", "-p", "-n", "2"}, GitTrust::confined, nothing},
      {{"show", "HEAD"}, GitTrust::confined, nothing},
      {{"remote", "-v"}, GitTrust::confined, nothing},
      {{"config", "--get", "remote.origin.url"}, GitTrust::confined, nothing},
      {{"worktree", "list", "--porcelain"}, GitTrust::confined, nothing},
      {{"ls-files", "--others", "--exclude-standard"}, GitTrust::confined, nothing},
      {{"status", "--porcelain=v1", "-z", "--untracked-files=all"}, GitTrust::confined, nothing},
      {{"status", "--porcelain"}, GitTrust::confined, nothing},
      {{"diff", "--name-status", "-z", "--find-renames", "HEAD"}, GitTrust::confined, nothing},
      {{"diff", "--numstat", "-z", "--find-renames", "HEAD"}, GitTrust::confined, nothing},
      {{"diff", "--no-ext-diff", "--no-color", "--find-renames", "--unified=3", "HEAD"}, GitTrust::confined, nothing},
      {{"diff", "--shortstat", "HEAD"}, GitTrust::confined, nothing},
      {{"add", "-A"}, GitTrust::confined, nothing},
      {{"write-tree"}, GitTrust::confined, nothing},
      {{"read-tree", "HEAD"}, GitTrust::confined, nothing},
      {{"restore", "--", "a.txt"}, GitTrust::confined, nothing},
      {{"clean", "-f", "--", "new.txt"}, GitTrust::confined, nothing},
      {{"update-ref", "refs/heads/kept", "HEAD"}, GitTrust::confined, nothing},
      {{"fetch", "--all", "--quiet"}, GitTrust::confined, transports},
      {{"fetch", "--all", "--prune", "--quiet"}, GitTrust::confined, transports},
      {{"fetch", "--quiet", "origin", "--end-of-options", "main"}, GitTrust::confined, transports},
      {{"checkout", "other", "--"}, GitTrust::keep_filters, filters},
      {{"reset", "--hard", "--no-recurse-submodules"}, GitTrust::keep_filters, filters},
      {{"worktree", "add", "--no-checkout", "-b", "linked", "--", worktree, "other"}, GitTrust::keep_filters, filters},
      {{"worktree", "prune"}, GitTrust::confined, nothing},
      {{"worktree", "remove", "--force", "--", worktree}, GitTrust::confined, nothing},
  };
  const auto env = with_git_global(global);
  bool some_filter_ran = false;
  for (const auto& row : rows) {
    auto ran = run(run_git(clone, row.args, GitOptions{.trust = row.trust, .clock = rt::system_clock(), .base_env = env}));
    ASSERT_TRUE(ran) << row.args.front() << ": " << ran.error().message();
    EXPECT_TRUE(ran->success()) << row.args.front() << " " << row.args.back() << ": " << ran->err;
    const auto fired = programs.fired();
    EXPECT_EQ(calls(fired, "repo-"), std::vector<std::string>{}) << row.args.front() << " " << row.args.back();
    EXPECT_EQ(calls(fired, "submodule-"), std::vector<std::string>{}) << row.args.front();
    for (const auto& call : calls(fired, "user-")) {
      auto program = call.substr(0, call.find(' '));
      EXPECT_NE(std::find(row.honours.begin(), row.honours.end(), program), row.honours.end())
          << row.args.front() << " " << row.args.back() << " ran " << call;
      some_filter_ran = some_filter_ran || program == "user-smudge";
    }
    programs.reset();
  }
  // The user's filter did its work on the checkout of b.up.
  EXPECT_TRUE(some_filter_ran);
}

}  // namespace
}  // namespace tessarin::engine::git
