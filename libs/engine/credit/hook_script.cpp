#include <string>

#include "engine/credit/commit_credit.hpp"

namespace tessarin::engine::credit {

// git runs a hook from the top of the working tree with the hook's own
// arguments. The script first hands over to the hook the repository would
// have run without us, then, for commit-msg, adds the trailer once. Which
// hook that is, git itself answers: asked with every setting the user's git
// reads (each scope, includes, conditional includes, the worktree's
// settings, the user's own GIT_CONFIG_* pairs) and only the engine's pair,
// the one naming this folder, left out.
std::string_view hook_script() {
  static const std::string script = std::string(R"sh(#!/bin/sh
# Tessarin: run this repository's own hook, then credit Tessarin in the commit.
# Written by the Tessarin engine (commit_credit); safe to delete.
name=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd -P)
# The hook the user's git would run: git asked without the setting of ours,
# which only this process's environment carries.
original=$(
  count=${GIT_CONFIG_COUNT:-0}
  case "$count" in "" | *[!0-9]*) count=0 ;; esac
  i=0
  kept=0
  while [ "$i" -lt "$count" ]; do
    eval "key=\${GIT_CONFIG_KEY_$i-}; value=\${GIT_CONFIG_VALUE_$i-}"
    unset "GIT_CONFIG_KEY_$i" "GIT_CONFIG_VALUE_$i"
    i=$((i + 1))
    if [ "$(printf '%s' "$key" | tr '[:upper:]' '[:lower:]')" = core.hookspath ] &&
      [ "$(cd "$value" 2>/dev/null && pwd -P)" = "$here" ]; then
      continue
    fi
    export "GIT_CONFIG_KEY_$kept=$key" "GIT_CONFIG_VALUE_$kept=$value"
    kept=$((kept + 1))
  done
  if [ "$count" -gt 0 ]; then export GIT_CONFIG_COUNT="$kept"; fi
  git rev-parse --git-path "hooks/$name" 2>/dev/null
)
dir=$(dirname "$original")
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
