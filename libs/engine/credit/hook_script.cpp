#include <string>

#include "engine/credit/commit_credit.hpp"

namespace tessarin::engine::credit {

// git runs a hook from the top of the working tree with the hook's own
// arguments. The script first hands over to the hook the repository would
// have run without us (found the way git finds it, minus our environment
// setting), then, for commit-msg, adds the trailer once.
std::string_view hook_script() {
  static const std::string script = std::string(R"sh(#!/bin/sh
# Tessarin: run this repository's own hook, then credit Tessarin in the commit.
# Written by the Tessarin engine (commit_credit); safe to delete.
name=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd -P)
common=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null)
# The hooks path the repository or user configured (not ours, which only
# this process's environment carries), else the repository's hooks folder.
dir=$(git config --file "$common/config" core.hooksPath 2>/dev/null ||
  git config --global core.hooksPath 2>/dev/null ||
  git config --system core.hooksPath 2>/dev/null)
if [ -z "$dir" ]; then dir="$common/hooks"; fi
case "$dir" in "~/"*) dir="$HOME/${dir#"~/"}" ;; esac
original="$dir/$name"
if [ -x "$original" ] && [ "$(cd "$dir" 2>/dev/null && pwd -P)" != "$here" ]; then
  if [ "$name" = "commit-msg" ]; then
    "$original" "$@" || exit $?
  else
    exec "$original" "$@"
  fi
fi
if [ "$name" = "commit-msg" ] && [ -n "$1" ]; then
  git interpret-trailers --in-place --if-exists addIfDifferent \
    --trailer ")sh") + std::string(credit_trailer) + R"sh(" "$1" >/dev/null 2>&1
fi
exit 0
)sh";
  return script;
}

}  // namespace tessarin::engine::credit
