#include "engine/git/settings_writes.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>
#include <utility>

#include "engine/git/frozen_config.hpp"

namespace tessarin::engine::git {

namespace {

// A command's words split at its first `--`: the options and names before
// it, the paths after it.
struct Words {
  std::vector<std::string_view> options;
  std::vector<std::string_view> names;
  std::vector<std::string_view> after_dashes;
  std::optional<std::string_view> value_of(std::initializer_list<std::string_view> flags) const {
    for (std::size_t i = 0; i < options.size(); ++i)
      if (std::find(flags.begin(), flags.end(), options[i]) != flags.end() && i + 1 < options.size())
        return options[i + 1];
    return std::nullopt;
  }
  bool has(std::initializer_list<std::string_view> flags) const {
    return std::any_of(options.begin(), options.end(), [&](std::string_view o) {
      return std::find(flags.begin(), flags.end(), o) != flags.end();
    });
  }
};

// `args` from `first`, where each of `valued` takes the word after it as
// its value (kept in `options` right after the flag).
Words words(const std::vector<std::string>& args, std::size_t first, std::initializer_list<std::string_view> valued) {
  Words out;
  for (std::size_t i = first; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      out.after_dashes.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!a.starts_with("-")) {
      out.names.push_back(a);
      continue;
    }
    out.options.push_back(a);
    if (std::find(valued.begin(), valued.end(), a) != valued.end() && i + 1 < args.size())
      out.options.push_back(args[++i]);
  }
  return out;
}

// The branch `checkout --track <start>` makes: the start without `refs/`,
// `remotes/` and the remote's name.
std::optional<std::string> tracked_name(std::string_view start) {
  if (start.starts_with("refs/")) start.remove_prefix(5);
  if (start.starts_with("remotes/")) start.remove_prefix(8);
  auto slash = start.find('/');
  if (slash == start.npos || slash + 1 == start.size()) return std::nullopt;
  return std::string(start.substr(slash + 1));
}

// `checkout` and `switch` alike; `creating`, the flags that make a new
// branch (`-b`/`-B`, `-c`/`-C`).
SettingsWrites switch_writes(const std::vector<std::string>& args, std::initializer_list<std::string_view> creating,
                             std::initializer_list<std::string_view> valued) {
  const auto w = words(args, 1, valued);
  SettingsWrites out;
  if (w.has({"--no-track", "--orphan", "--detach", "-d", "-p", "--patch"})) return out;
  const bool track = w.has({"-t", "--track"});
  // Without a `--`, a name may be a path: git tells, the engine names both.
  std::string start = w.names.empty() ? std::string() : std::string(w.names.front());
  if (auto made = w.value_of(creating)) {
    out.tracking = std::string(*made);
    out.start = start.empty() ? "HEAD" : std::move(start);
  } else if (track) {
    if (auto name = tracked_name(start)) {
      out.tracking = std::move(*name);
      out.start = std::move(start);
    }
  } else if (w.names.size() == 1 && !start.empty()) {
    out.tracking = std::move(start);
  }
  return out;
}

SettingsWrites branch_writes(const std::vector<std::string>& args) {
  const auto w = words(args, 1, {});
  SettingsWrites out;
  if (w.has({"-m", "-M", "--move"})) {
    if (w.names.size() == 2) {
      out.renamed_from = std::string(w.names[0]);
      out.renamed_to = std::string(w.names[1]);
    }
    return out;
  }
  if (w.has({"-d", "-D", "--delete"})) {
    for (auto name : w.names) out.deleted.emplace_back(name);
    for (auto name : w.after_dashes) out.deleted.emplace_back(name);
    return out;
  }
  // Only a plain creation; every other form lists or sets the upstream of
  // an existing branch, which the engine never asks for.
  for (auto o : w.options)
    if (o != "-t" && o != "--track" && o != "-f" && o != "--force" && o != "-q" && o != "--quiet") return out;
  if (w.names.empty() || w.names.size() > 2 || !w.after_dashes.empty()) return out;
  out.tracking = std::string(w.names[0]);
  out.start = w.names.size() == 2 ? std::string(w.names[1]) : std::string("HEAD");
  return out;
}

SettingsWrites worktree_add_writes(const std::vector<std::string>& args) {
  const auto w = words(args, 2, {"-b", "-B", "--reason", "--orphan"});
  SettingsWrites out;
  auto made = w.value_of({"-b", "-B"});
  if (!made || w.has({"--no-track", "--orphan", "--detach"})) return out;
  // `<path> [<commit-ish>]`, before or after a `--`.
  auto rest = w.names;
  rest.insert(rest.end(), w.after_dashes.begin(), w.after_dashes.end());
  out.tracking = std::string(*made);
  out.start = rest.size() >= 2 ? std::string(rest[1]) : std::string("HEAD");
  return out;
}

// A refspec's `<src>:<dst>` maps `ref` from one side to the other: the
// text the other side gives it (a `*` stands for the same part of each).
std::optional<std::string> mapped(std::string_view from, std::string_view to, std::string_view ref) {
  const auto star = from.find('*');
  if (star == from.npos) return ref == from ? std::optional(std::string(to)) : std::nullopt;
  const auto to_star = to.find('*');
  if (to_star == to.npos) return std::nullopt;
  const auto prefix = from.substr(0, star), suffix = from.substr(star + 1);
  if (ref.size() < prefix.size() + suffix.size() || !ref.starts_with(prefix) || !ref.ends_with(suffix))
    return std::nullopt;
  const auto part = ref.substr(prefix.size(), ref.size() - prefix.size() - suffix.size());
  return std::string(to.substr(0, to_star)).append(part).append(to.substr(to_star + 1));
}

bool repository_setting(const GitSetting& s) { return s.scope == "local" || s.scope == "worktree"; }

// A remote's fetch refspecs in `judged`, by remote name.
std::vector<std::pair<std::string, std::string>> fetch_refspecs(const std::vector<GitSetting>& judged) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : judged) {
    if (s.bare) continue;
    auto k = split_setting_key(s.key);
    if (k.section != "remote" || !k.has_subsection || k.name != "fetch") continue;
    std::string_view spec = s.value;
    if (spec.starts_with('+')) spec.remove_prefix(1);
    if (spec.starts_with('^')) continue;
    out.emplace_back(k.subsection, std::string(spec));
  }
  return out;
}

using Upstream = std::pair<std::string, std::string>;  // remote, merge ref

// What git may set a new branch to follow, worked out from what was judged:
// a local branch's start (the remote "."), a remote-tracking ref taken back
// through the remote's fetch refspecs, or, for the branch `checkout <name>`
// makes, each remote's `refs/heads/<name>` that a refspec fetches.
std::set<Upstream> upstreams(const SettingsWrites& writes, const std::vector<GitSetting>& judged) {
  std::set<Upstream> out;
  const auto specs = fetch_refspecs(judged);
  auto each_spec = [&](auto&& with) {
    for (const auto& [remote, spec] : specs) {
      auto colon = std::string_view(spec).find(':');
      if (colon == std::string_view::npos) continue;
      with(remote, std::string_view(spec).substr(0, colon), std::string_view(spec).substr(colon + 1));
    }
  };
  if (writes.start.empty()) {
    const auto merge = "refs/heads/" + *writes.tracking;
    each_spec([&](const std::string& remote, std::string_view src, std::string_view dst) {
      if (mapped(src, dst, merge)) out.emplace(remote, merge);
    });
    return out;
  }
  std::vector<std::string> refs;
  if (writes.start.starts_with("refs/")) refs.push_back(writes.start);
  else refs = {"refs/heads/" + writes.start, "refs/remotes/" + writes.start};
  for (const auto& ref : refs) {
    if (ref.starts_with("refs/heads/")) out.emplace(".", ref);
    each_spec([&](const std::string& remote, std::string_view src, std::string_view dst) {
      if (auto merge = mapped(dst, src, ref)) out.emplace(remote, std::move(*merge));
    });
  }
  return out;
}

// The values of `key` in `list` (only the repository's own in `judged`).
std::vector<const GitSetting*> values_of(const std::vector<GitSetting>& list, const std::string& key, bool judged) {
  std::vector<const GitSetting*> out;
  for (const auto& s : list)
    if (s.key == key && (!judged || repository_setting(s))) out.push_back(&s);
  return out;
}

bool same_values(const std::vector<const GitSetting*>& a, const std::vector<const GitSetting*>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const GitSetting* x, const GitSetting* y) { return x->bare == y->bare && x->value == y->value; });
}

std::optional<std::string> single_value(const std::vector<const GitSetting*>& values) {
  if (values.size() != 1 || values.front()->bare) return std::nullopt;
  return values.front()->value;
}

// The keys whose values in `copy` are the command's to write.
std::set<std::string> written_keys(const std::vector<GitSetting>& judged, const std::vector<GitSetting>& copy,
                                   const SettingsWrites& writes) {
  std::set<std::string> out;
  auto changed = [&](const std::string& key) { return !same_values(values_of(judged, key, true), values_of(copy, key, false)); };
  if (writes.tracking) {
    const auto branch = "branch." + *writes.tracking;
    const auto remote_key = branch + ".remote", merge_key = branch + ".merge", rebase_key = branch + ".rebase";
    const auto remote = single_value(values_of(copy, remote_key, false));
    const auto merge = single_value(values_of(copy, merge_key, false));
    if ((changed(remote_key) || changed(merge_key)) && remote && merge &&
        upstreams(writes, judged).contains(Upstream{*remote, *merge})) {
      out.insert(remote_key);
      out.insert(merge_key);
      // branch.autoSetupRebase asks for a rebase of each new branch of its kind.
      const auto rebase = values_of(judged, "branch.autosetuprebase", false);
      const bool rebases = !rebase.empty() && (rebase.back()->value == "always" ||
                                               rebase.back()->value == (*remote == "." ? "local" : "remote"));
      if (rebases && changed(rebase_key) && single_value(values_of(copy, rebase_key, false)) == "true")
        out.insert(rebase_key);
    }
  }
  // The names of a branch's own settings in `judged`.
  auto settings_of = [&](const std::string& branch) {
    const auto prefix = "branch." + branch + ".";
    std::set<std::string> names;
    for (const auto& s : judged)
      if (repository_setting(s) && s.key.starts_with(prefix) && s.key.find('.', prefix.size()) == std::string::npos)
        names.insert(s.key.substr(prefix.size()));
    return names;
  };
  for (const auto& branch : writes.deleted)
    for (const auto& name : settings_of(branch))
      if (const auto key = "branch." + branch + "." + name; values_of(copy, key, false).empty()) out.insert(key);
  if (writes.renamed_from && writes.renamed_to && *writes.renamed_from != *writes.renamed_to) {
    const auto from = "branch." + *writes.renamed_from + ".";
    const auto to = "branch." + *writes.renamed_to + ".";
    const auto moved = settings_of(*writes.renamed_from);
    // Each setting is moved whole: gone from the old name, the same values
    // under the new one.
    for (const auto& name : moved)
      if (values_of(copy, from + name, false).empty() &&
          same_values(values_of(copy, to + name, false), values_of(judged, from + name, true))) {
        out.insert(from + name);
        out.insert(to + name);
      }
  }
  return out;
}

}  // namespace

SettingsWrites settings_writes(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  if (args.front() == "checkout") return switch_writes(args, {"-b", "-B"}, {"-b", "-B", "--orphan", "--conflict"});
  if (args.front() == "switch") return switch_writes(args, {"-c", "-C"}, {"-c", "-C", "--orphan", "--conflict"});
  if (args.front() == "branch") return branch_writes(args);
  if (args.size() >= 2 && args[0] == "worktree" && args[1] == "add") return worktree_add_writes(args);
  return {};
}

WrittenSettings written_settings(const std::vector<GitSetting>& judged, const std::vector<GitSetting>& copy,
                                 const SettingsWrites& writes) {
  const auto keys = written_keys(judged, copy, writes);
  WrittenSettings out;
  for (const auto& change : frozen_config_changes(judged, copy))
    if (change.size() > 1 && !keys.contains(change[1]) &&
        std::find(out.dropped.begin(), out.dropped.end(), change[1]) == out.dropped.end())
      out.dropped.push_back(change[1]);
  // The copy as it is, but for the keys dropped, which keep what was judged.
  auto dropped = [&](const std::string& key) {
    return std::find(out.dropped.begin(), out.dropped.end(), key) != out.dropped.end();
  };
  for (const auto& s : copy)
    if (!dropped(s.key)) out.after.push_back(s);
  for (const auto& s : judged)
    if (repository_setting(s) && dropped(s.key)) out.after.push_back(s);
  return out;
}

}  // namespace tessarin::engine::git
