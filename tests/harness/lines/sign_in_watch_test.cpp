/*
 * Runs signin_stderr_watch over the standard error of a short shell script, then reads the link it
 * left in the watch's slot. accept filters the links, and replace decides whether a link already
 * in the slot gives way.
 */
#include <gtest/gtest.h>

#include "harness/lines/sign_in_watch.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/support/run.hpp"

namespace tessarin::harness::acp {
namespace {

fs::UniqueFd stderr_of(const std::string& script, std::optional<process::Child>& keep) {
  process::Command cmd("/bin/sh", env::Environment::from_process());
  cmd.args = {"-c", script};
  cmd.stdin_mode = process::Stdio::null;
  cmd.stderr_mode = process::Stdio::pipe;
  cmd.kill_on_drop = true;
  auto child = process::spawn(cmd);
  EXPECT_TRUE(child);
  auto pipe = std::move(child->stderr_pipe);
  // The caller has to hold the child: with kill_on_drop, a child that ended with this function
  // could be killed before it wrote its lines.
  keep.emplace(std::move(*child));
  return pipe;
}

TEST(SignInWatch, OnlyTheFirstAcceptedLinkReachesTheSlot) {
  std::optional<process::Child> child;
  SignInWatch watch;
  // The help link fails this test and is passed over. The third link would pass, but by then the
  // slot is taken. The full stop after "code=1" is not part of the link.
  watch.accept = [](std::string_view link) { return link.find("/login") != std::string_view::npos; };
  auto pipe = stderr_of(
      "echo 'docs at https://example.com/help' >&2; echo 'Visit https://auth.example.com/login?code=1.' >&2; "
      "echo 'or https://other.example.com/login' >&2",
      child);
  testing::run(signin_stderr_watch(std::move(pipe), watch));
  EXPECT_TRUE(watch.taken->load());
  EXPECT_EQ(watch.slot->link, "https://auth.example.com/login?code=1");
}

TEST(SignInWatch, ClearedFlagLetsTheNextLinkReplace) {
  std::optional<process::Child> child;
  SignInWatch watch;
  // The slot starts with an old link. With replace set the new one overwrites it; the second half
  // leaves replace at its default, and the old link stays.
  watch.replace = true;
  watch.slot->link = "https://old.example.com/";
  auto pipe = stderr_of("echo 'go to https://new.example.com/a' >&2", child);
  testing::run(signin_stderr_watch(std::move(pipe), watch));
  EXPECT_EQ(watch.slot->link, "https://new.example.com/a");

  SignInWatch keep_first;
  keep_first.slot->link = "https://old.example.com/";
  auto pipe2 = stderr_of("echo 'go to https://new.example.com/a' >&2", child);
  testing::run(signin_stderr_watch(std::move(pipe2), keep_first));
  EXPECT_EQ(keep_first.slot->link, "https://old.example.com/");
}

}  // namespace
}  // namespace tessarin::harness::acp
