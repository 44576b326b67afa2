#include "engine/workspace/agent_reach.hpp"

#include <algorithm>

#include "api/chats/agent_reach.hpp"
#include "base/runtime/blocking.hpp"
#include "doc/registry/tables.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/git/git_reads.hpp"
#include "engine/repos/data_folder.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::engine::workspace {

namespace {

constexpr std::string_view scratch_capability = "projectless-scratch-v1";

// The names of a path, without the empty one a trailing "/" leaves.
std::vector<std::string> names_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto a = names_of(path);
  const auto b = names_of(base);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

// The folder as the system reaches it: "~" is the home folder on this
// device; any other folder must be absolute ("~" of another device is
// compared as written).
std::optional<std::filesystem::path> as_path(std::string_view text, const std::filesystem::path& home, bool here) {
  const bool tilde = text == "~" || text.starts_with("~/");
  if (here && tilde) return text == "~" ? home : home / std::string(text.substr(2));
  std::filesystem::path path{std::string(text)};
  if (!path.is_absolute() && !tilde) return std::nullopt;
  return path;
}

// Links and ".." resolved as far as the folder exists, the rest as written.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out.lexically_normal();
}


// A scratch folder the engine makes for the chat (one name below the
// scratch root, neither "." nor "..").
bool scratch_folder(std::string_view folder) {
  if (!proto::is_scratch_path(folder)) return false;
  const auto name = std::filesystem::path(std::string(folder)).filename();
  return name != "." && name != "..";
}

// An agent whose chat this registry lacks is refused wherever it says it
// runs: an origin the registry cannot see is no bound to judge by.
std::string unknown_agent(const dispatch::AgentChat& caller) { return api::unknown_agent_chat_text(caller.chat_id); }

// The linked worktree, as a project's git lists it, that holds `folder`
// (resolved): a `.git` met on the way decides nothing.
std::optional<std::filesystem::path> worktree_holding(const std::filesystem::path& folder, const FolderReach& reach,
                                                      const std::filesystem::path& home) {
  for (const auto& project : reach.projects) {
    const auto path = as_path(project, home, true);
    if (!path) continue;
    for (const auto& worktree : git::linked_worktrees(resolved(*path)))
      if (at_or_below(folder, worktree)) return worktree.lexically_normal();
  }
  return std::nullopt;
}

// The folder of the reach that holds `folder`, both as written and resolved
// (resolved itself on this device; a folder elsewhere is judged as written).
std::optional<std::filesystem::path> folder_holding(std::string_view folder, const FolderReach& reach,
                                                    const std::filesystem::path& home, bool here) {
  const auto path = as_path(folder, home, here);
  if (!path) return std::nullopt;
  const auto lexical = path->lexically_normal();
  const auto real = here ? resolved(*path) : lexical;
  for (const auto& root : reach.roots) {
    const auto base = as_path(root, home, here);
    if (!base) continue;
    const auto base_lexical = base->lexically_normal();
    const auto base_real = here ? resolved(*base) : base_lexical;
    if (at_or_below(lexical, base_lexical) && at_or_below(real, base_real)) return base_real;
  }
  if (here) return worktree_holding(real, reach, home);
  return std::nullopt;
}

// What a chat's calls reach: its own folder, and its project with the
// project's linked worktrees when the project is on the chat's device.
struct ChatReach {
  FolderReach reach;
  bool here = false;
};

std::optional<ChatReach> chat_reach(const WorkspaceHost& host, std::string_view chat_id) {
  return host.read([&](const registry::RegistryDoc& doc) -> std::optional<ChatReach> {
    auto chat = registry::chat_row(doc, chat_id);
    if (!chat) return std::nullopt;
    ChatReach out;
    if (chat->cwd) out.reach.roots.push_back(*chat->cwd);
    if (chat->space_id)
      if (auto space = registry::space_row(doc, *chat->space_id); space && space->device_id == chat->device_id) {
        out.reach.roots.push_back(space->path);
        out.reach.projects.push_back(space->path);
      }
    out.here = chat->device_id == host.device_id();
    return out;
  });
}

// This device's spaces, each with its linked worktrees.
FolderReach spaces_reach(const WorkspaceHost& host) {
  FolderReach reach;
  host.read([&](const registry::RegistryDoc& doc) {
    for (const auto& space : registry::space_rows(doc))
      if (space.device_id == host.device_id()) reach.roots.push_back(space.path);
  });
  reach.projects = reach.roots;
  return reach;
}

}  // namespace

bool folder_within(std::string_view folder, const FolderReach& reach, const std::filesystem::path& home, bool here) {
  return folder_holding(folder, reach, home, here).has_value();
}

std::optional<api::DiskPlace> file_root_within(std::string_view file, const FolderReach& reach,
                                               const std::filesystem::path& home, bool here) {
  auto root = folder_holding(file, reach, home, here);
  if (!root) return std::nullopt;
  return api::DiskPlace{std::move(*root), std::nullopt};
}

std::optional<api::DiskPlace> folder_place_within(std::string_view folder, const FolderReach& reach,
                                                  const std::filesystem::path& home, bool here) {
  if (!folder_within(folder, reach, home, here)) return std::nullopt;
  const auto path = *as_path(folder, home, here);
  return api::DiskPlace{here ? resolved(path) : path.lexically_normal(), std::nullopt};
}

rt::Awaitable<std::optional<api::DiskPlace>> checkout_place_within(std::string folder, FolderReach reach,
                                                                   std::filesystem::path home, bool here,
                                                                   dispatch::PathUse use, const rt::Clock& clock,
                                                                   env::Environment env) {
  if (!here) co_return folder_place_within(folder, reach, home, false);
  auto judge = [folder, reach, home] { return folder_place_within(folder, reach, home, true); };
  auto judged = co_await rt::run_blocking(std::move(judge));
  if (!judged || !*judged) co_return std::nullopt;
  const api::DiskPlace plain = std::move(**judged);
  // The place is read once, and what it reads is judged: the checkout's
  // top level, or the plain folder, as git will then be pinned to it.
  auto read = git::checkout_place(plain.root, clock, std::move(env));
  auto place = co_await std::move(read);
  enum class Finding { within, outside, plain };
  auto judge_place = [place, reach, home] {
    if (!folder_within(place.root.string(), reach, home, true)) return Finding::outside;
    const auto& git_dir = place.git_dir;
    if (!git_dir) return Finding::within;
    // The common folder the reading found, which git is pinned to: a
    // `commondir` read again could name another by now.
    const auto common = place.common_dir ? *place.common_dir : git::common_git_dir(*git_dir);
    // A git folder of its own kept elsewhere (a submodule's, a separate one)
    // counts only within reach: a `.git` file may name any repository's.
    if (!git::path_is_under(*git_dir, place.root) && common == *git_dir &&
        !folder_within(git_dir->string(), reach, home, true))
      return Finding::outside;
    // All else git reads of it lies within reach too, or the folder is the
    // plain one it is: its objects or refs may be another repository's.
    const auto reads = git::git_read_places(*git_dir, common);
    if (!reads) return Finding::plain;
    for (const auto& read : *reads)
      if (!folder_within(read.string(), reach, home, true)) return Finding::plain;
    return Finding::within;
  };
  auto found = co_await rt::run_blocking(std::move(judge_place));
  if (found && *found == Finding::within) co_return place;
  if (found && *found == Finding::plain) co_return plain;
  // A workspace inside a larger repository: its own files, and no git.
  if (use == dispatch::PathUse::Workspace) co_return plain;
  co_return std::nullopt;
}

rt::Awaitable<std::optional<std::string>> AgentReach::child_refusal(dispatch::AgentChat caller,
                                                                    api::CreateChat child) const {
  const WorkspaceHost& host = *options_.registry;
  struct Seen {
    std::optional<registry::Chat> agent;
    std::optional<registry::Space> agent_space;
    std::optional<registry::Space> space;
    std::vector<registry::Space> spaces;
    std::vector<registry::Device> devices;
  };
  auto seen = host.read([&](const registry::RegistryDoc& doc) {
    Seen out;
    out.agent = registry::chat_row(doc, caller.chat_id);
    if (out.agent && out.agent->space_id) out.agent_space = registry::space_row(doc, *out.agent->space_id);
    if (child.space_id) out.space = registry::space_row(doc, *child.space_id);
    out.spaces = registry::space_rows(doc);
    out.devices = registry::device_rows(doc);
    return out;
  });
  if (!seen.agent) co_return unknown_agent(caller);

  const auto own = api::chat_sandbox(seen.agent->config);
  const auto asked = api::chat_sandbox(child.config);
  if (asked > own) co_return api::wider_child_text(asked, own);
  // A Cloud machine's folder is the Cloud's choice; a chat the arm refuses
  // (an unknown space, no device) is not made.
  if (child.cloud || (child.space_id && !seen.space)) co_return std::nullopt;
  const std::string device = seen.space ? seen.space->device_id : child.device_id.value_or("");
  if (device.empty()) co_return std::nullopt;
  const bool here = device == host.device_id();

  // The folder as the row writer will decide it: without a space, no
  // folder or the home folder is a fresh scratch folder where the device
  // makes them, else the home folder.
  std::optional<std::string> folder = child.cwd;
  if (!seen.space && (!folder || proto::is_home_path(*folder))) {
    const bool scratch = here || std::ranges::any_of(seen.devices, [&](const registry::Device& d) {
                           return d.id == device && std::ranges::find(d.capabilities, scratch_capability) !=
                                                        d.capabilities.end();
                         });
    if (scratch) co_return std::nullopt;
    if (!folder) folder = "~";
  }
  if (!folder || scratch_folder(*folder)) co_return std::nullopt;

  FolderReach reach;
  for (const auto& space : seen.spaces)
    if (space.device_id == device) reach.roots.push_back(space.path);
  if (seen.agent_space && seen.agent_space->device_id == device) reach.projects.push_back(seen.agent_space->path);
  bool inside = false;
  if (here) {
    auto judge = [folder = *folder, reach, home = options_.home] { return folder_within(folder, reach, home, true); };
    auto judged = co_await rt::run_blocking(std::move(judge));
    inside = judged && *judged;
  } else {
    inside = folder_within(*folder, reach, options_.home, false);
  }
  if (!inside) co_return api::folder_outside_text(*folder);
  co_return std::nullopt;
}

std::optional<std::string> AgentReach::work_refusal(const dispatch::AgentChat& caller, std::string_view chat_id,
                                                    std::optional<doc::SandboxMode> run) const {
  const WorkspaceHost& host = *options_.registry;
  auto [agent, target] = host.read([&](const registry::RegistryDoc& doc) {
    return std::pair{registry::chat_row(doc, caller.chat_id), registry::chat_row(doc, chat_id)};
  });
  if (!agent) return unknown_agent(caller);
  // A chat this registry lacks has no sandbox to compare: it gets no work
  // from an agent through this device.
  if (!target) return std::string(api::missing_chat_text);
  const auto own = api::chat_sandbox(agent->config);
  auto widest = api::chat_sandbox(target->config);
  if (run && *run > widest) widest = *run;
  if (widest > own) return api::wider_chat_text(chat_id, widest, own);
  return std::nullopt;
}

std::optional<dispatch::ChatFacts> AgentReach::chat(std::string_view chat_id) const {
  auto row = options_.registry->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, chat_id); });
  if (!row) return std::nullopt;
  return dispatch::ChatFacts{.sandbox = api::chat_sandbox(row->config),
                             .archived = row->archived,
                             .delegated = row->parent_chat_id.has_value(),
                             // A row naming no device is hosted here, as the
                             // document host counts it.
                             .here = row->device_id.empty() || row->device_id == options_.registry->device_id(),
                             .cwd = row->cwd,
                             .device_id = row->device_id.empty() ? options_.registry->device_id() : row->device_id};
}

rt::Awaitable<bool> AgentReach::folder_within_chat(std::string chat_id, std::string folder) const {
  auto seen = chat_reach(*options_.registry, chat_id);
  if (!seen) co_return false;
  if (!seen->here) co_return folder_within(folder, seen->reach, options_.home, false);
  auto judge = [folder = std::move(folder), reach = std::move(seen->reach), home = options_.home] {
    return folder_within(folder, reach, home, true);
  };
  auto judged = co_await rt::run_blocking(std::move(judge));
  co_return judged && *judged;
}

rt::Awaitable<std::optional<api::DiskPlace>> AgentReach::path_within(std::optional<std::string> chat_id,
                                                                     std::string folder, dispatch::PathUse use) const {
  std::optional<ChatReach> seen;
  if (chat_id) {
    seen = chat_reach(*options_.registry, *chat_id);
    if (!seen) co_return std::nullopt;
  } else {
    seen = ChatReach{spaces_reach(*options_.registry), true};
  }
  if (use == dispatch::PathUse::File) {
    auto judge = [file = std::move(folder), reach = std::move(seen->reach), home = options_.home, here = seen->here] {
      return file_root_within(file, reach, home, here);
    };
    if (!seen->here) co_return judge();
    auto judged = co_await rt::run_blocking(std::move(judge));
    if (!judged) co_return std::nullopt;
    co_return std::move(*judged);
  }
  if (use != dispatch::PathUse::Folder) {
    auto judged = checkout_place_within(std::move(folder), std::move(seen->reach), options_.home, seen->here, use,
                                        options_.clock, options_.env);
    co_return co_await std::move(judged);
  }
  auto judge = [folder = std::move(folder), reach = std::move(seen->reach), home = options_.home, here = seen->here] {
    return folder_place_within(folder, reach, home, here);
  };
  if (!seen->here) co_return judge();
  auto judged = co_await rt::run_blocking(std::move(judge));
  if (!judged) co_return std::nullopt;
  co_return std::move(*judged);
}

std::optional<std::string> AgentReach::chat_folder(std::string_view chat_id) const {
  return options_.registry->read([&](const registry::RegistryDoc& doc) -> std::optional<std::string> {
    auto chat = registry::chat_row(doc, chat_id);
    if (!chat) return std::nullopt;
    if (chat->cwd) return chat->cwd;
    auto space = chat->space_id ? registry::space_row(doc, *chat->space_id) : std::nullopt;
    if (!space) return std::nullopt;
    return space->path;
  });
}

std::optional<std::string> AgentReach::space_folder(std::string_view space_id) const {
  return options_.registry->read([&](const registry::RegistryDoc& doc) -> std::optional<std::string> {
    auto space = registry::space_row(doc, space_id);
    if (!space) return std::nullopt;
    return space->path;
  });
}

}  // namespace tessarin::engine::workspace
