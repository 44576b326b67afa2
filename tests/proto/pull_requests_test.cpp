/*
 * Checks how pull requests opened by an agent's shell command are recognised. A command line is
 * first broken into simple commands, with shell wrappers opened and quoted text blanked, and
 * `find_created_pull_requests` then weighs the command against its output. It reports a link only
 * when the command really creates a pull request and the output leaves no doubt which one. The URL
 * parser and the literal-word rule are tested separately.
 */
#include "proto/pull_requests.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tessarin::proto;
using Words = std::vector<std::string>;

const std::string pr7 = "https://github.com/acme/app/pull/7";
const std::string pr8 = "https://github.com/acme/app/pull/8";

TEST(PullRequestUrls, Reading) {
  // Outer whitespace, the query and the fragment are dropped from the stored URL.
  auto ref = parse_pull_request_url("  https://github.com/acme/app/pull/12?x=1#top \n");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(*ref, (PullRequestRef{"acme/app", "https://github.com/acme/app/pull/12", 12}));
  EXPECT_EQ(parse_pull_request_url("https://github.com/acme/app/pull/12/files")->number, 12u);
  // The URL is rebuilt from the parsed number, so `+3` comes back as `3`.
  EXPECT_EQ(parse_pull_request_url("https://github.com/a.b/c_d-e/pull/+3")->url, "https://github.com/a.b/c_d-e/pull/3");
  // Zero is no pull request number, and 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer holds. Text before the link refuses it too.
  for (std::string_view bad :
       {"https://github.com/acme/app/pull/0", "https://github.com/acme/app/pulls/12", "https://github.com/acme/app/pull/",
        "https://github.com/acme/app/pull/x1", "https://github.com/acme/app/pull/-1", "http://github.com/acme/app/pull/1",
        "https://github.com/", "https://github.com/acme//pull/1", "https://github.com/ac me/app/pull/1",
        "https://github.com/acme/app/pull/18446744073709551616", "see https://github.com/acme/app/pull/1"})
    EXPECT_EQ(parse_pull_request_url(bad), std::nullopt) << bad;
}

TEST(SimpleCommands, Unwrapping) {
  struct Case {
    std::string command;
    std::vector<Words> expected;
  };
  // Quoted text becomes the placeholder `''`, so a command merely mentioned in quotes is not taken
  // for one that runs. The exceptions are the script given to a shell's `-c` and a `$(...)` inside
  // double quotes, which yield commands of their own. Prefixes such as `env`, `sudo`, `timeout 30`
  // and assignments are removed, as are comments and here-document bodies. An escaped `\;` does
  // not split the command, and both characters vanish.
  const Case cases[] = {
      {"gh pr create --fill", {{"gh", "pr", "create", "--fill"}}},
      {"bash -lc \"gh pr create --title 'x y' && echo ok\"", {{"gh", "pr", "create", "--title", "''"}, {"echo", "ok"}}},
      {"/bin/sh -c 'gh pr create --fill'", {{"gh", "pr", "create", "--fill"}}},
      {"env A=1 sudo timeout 30 FOO=bar gh pr create", {{"gh", "pr", "create"}}},
      {"echo 'gh pr create' # gh pr create", {{"echo", "''"}}},
      {"echo \"$(gh pr create --fill)\"", {{"echo", "''"}, {"gh", "pr", "create", "--fill"}}},
      {"cat <<EOF\ngh pr create\nEOF\ngh pr list", {{"cat", "<<EOF"}, {"gh", "pr", "list"}}},
      {"cat <<-'END' > f\n  gh pr create\n  END\necho done", {{"cat", "<<-''", ">", "f"}, {"echo", "done"}}},
      {"if true; then gh pr create; fi", {{"true"}, {"gh", "pr", "create"}, {"fi"}}},
      {"echo a\\;b", {{"echo", "ab"}}},
      {"python -c 'gh pr create'", {{"python", "-c", "''"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(gh::simple_commands(c.command), c.expected) << c.command;
}

TEST(SimpleCommands, NestedSubstitutionsDepthFirst) {
  // A command comes before the substitutions found in it, and one substitution is followed to its
  // end before the next: `a`, then the `gh` inside it, then `c`.
  EXPECT_EQ(gh::simple_commands("echo \"$(a \"$(gh pr create)\" b)\" \"$(c)\""),
            (std::vector<Words>{{"echo", "''", "''"}, {"a", "''", "b"}, {"gh", "pr", "create"}, {"c"}}));
  // An unclosed substitution runs to the end of the text.
  EXPECT_EQ(gh::simple_commands("x \"$(gh pr create"), (std::vector<Words>{{"x", "''"}, {"gh", "pr", "create"}}));
}

TEST(SimpleCommands, DeepNestingIsNoCrash) {
  // Command lines come from agents; nesting depth must not reach the call stack.
  std::string command;
  // The outer text and the first 9999 substitutions each hold one quoted word. The innermost is
  // empty and adds no command, which makes 10000.
  for (int i = 0; i < 10000; ++i) command += "\"$(";
  const auto commands = gh::simple_commands(command);
  ASSERT_EQ(commands.size(), 10000u);
  EXPECT_EQ(commands.front(), Words{"''"});
}

TEST(CreatedPullRequests, Cases) {
  struct Case {
    std::string command;
    std::string output;
    std::vector<std::string> urls;
  };
  // The link must stand alone on its line, apart from whitespace. A dry run, a help request or
  // another `gh` command that may print links gives nothing. One create with two different links
  // is ambiguous and gives nothing, while two creates accept both; repeats of one link count once,
  // even when a query differs. Pushing branch `fix-7` rules out pull request 7, but pushing
  // `fix-77` does not.
  const Case cases[] = {
      {"gh pr create --fill", "Creating pull request\n" + pr7 + "\n", {pr7}},
      {"gh pr create --fill --dry-run", pr7, {}},
      {"gh pr create --fill", "Created " + pr7, {}},
      {"gh pr create --help", pr7, {}},
      {"gh pr create && gh pr list", pr7, {}},
      {"gh pr create; gh api repos/acme/app/pulls", pr7, {}},
      {"gh search prs foo; gh pr create", pr7, {}},
      {"bash -lc \"gh pr create --fill\"", pr7, {pr7}},
      {"sh -c 'gh pr create --fill'", pr7, {pr7}},
      {"env GH_TOKEN=x gh pr create", pr7, {pr7}},
      {"sudo gh pr create", pr7, {pr7}},
      {"timeout 60 gh pr create", pr7, {pr7}},
      {"A=1 gh pr create", pr7, {pr7}},
      {"/usr/bin/gh pr create", pr7, {pr7}},
      {"echo 'gh pr create'", pr7, {}},
      {"echo \"gh pr create\"", pr7, {}},
      {"echo \"$(gh pr create --fill)\"", pr7, {pr7}},
      {"gh pr create", pr7 + "\n" + pr8, {}},
      {"gh pr create", pr7 + "\n" + pr7 + "?a=1", {pr7}},
      {"gh pr create && gh pr create", pr7 + "\n" + pr8, {pr7, pr8}},
      {"git push -u origin fix-7 && gh pr create --fill", pr7, {}},
      {"git push -u origin fix-77 && gh pr create --fill", pr7, {pr7}},
      {"gh pr create --head fix-7", pr7, {pr7}},
      {"gh pr view 7", pr7, {}},
      {"gh pr create", "  " + pr7 + "  \r", {pr7}},
  };
  for (const auto& c : cases) {
    auto found = gh::find_created_pull_requests(c.command, c.output);
    std::vector<std::string> urls;
    for (const auto& r : found) urls.push_back(r.url);
    // The whole list is compared, so order and repeats matter as well as which links were found.
    EXPECT_EQ(urls, c.urls) << c.command << " / " << c.output;
  }
}

TEST(LiteralWords, Rule) {
  // Hyphens, slashes and dots are fine inside a word. A leading hyphen would read as an option,
  // and a shell would expand or unquote most of the refused words below.
  for (std::string_view ok : {"main", "fix-7", "a/b", "feature.x"}) EXPECT_TRUE(gh::is_literal_word(ok)) << ok;
  for (std::string_view bad : {"", "~/x", "-f", "$BRANCH", "it's", "`x`", "a*"})
    EXPECT_FALSE(gh::is_literal_word(bad)) << bad;
}

}  // namespace
