/*
 * Keeps the preview services of this device and of its peers, and publishes them as one sorted
 * snapshot. `refresh_local` matches the servers found by a scan to stored names, so that a known
 * server keeps its id and host name; `apply_peer_catalog` checks a peer's list and puts this
 * device's label for the peer into the host names. Both save new names before they replace a list.
 * One mutex covers names, lists and proxy status, and each change ends in `publish_locked`.
 */
#include "engine/previews/catalog.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"
#include "engine/previews/dev_server_kind.hpp"
#include "engine/previews/fingerprint.hpp"
#include "engine/previews/labels.hpp"

namespace tessarin::engine::previews {

namespace {

bool known_framework(const std::string& name) { return name == "Next.js" || name == "Astro" || name == "Vite"; }

// Paths compared component by component.
int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Differs from comparing the text: "/a/b" comes before "/a-b" here, because the component "a" is
  // a prefix of "a-b", while as text "-" sorts before "/". A path that is the beginning of the
  // other comes first.
  auto x = a.begin();
  auto y = b.begin();
  for (; x != a.end() && y != b.end(); ++x, ++y) {
    if (int c = x->native().compare(y->native()); c != 0) return c < 0 ? -1 : 1;
  }
  if (x == a.end() && y == b.end()) return 0;
  return x == a.end() ? -1 : 1;
}

// Takes lower-case ASCII letters, digits and inner hyphens, 1 to 63 characters; a label with
// upper-case letters is refused.
bool valid_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool valid_preview_hostname(std::string_view host) {
  // Exactly three parts pass: "laptop.shop.localhost" does, "shop.localhost" and "a.b.c.localhost"
  // do not. `apply_peer_catalog` relies on this when it cuts at the first dot.
  const auto first = host.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = host.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  if (host.find('.', second + 1) != std::string_view::npos) return false;
  return valid_dns_label(host.substr(0, first)) && valid_dns_label(host.substr(first + 1, second - first - 1)) &&
         host.substr(second + 1) == "localhost";
}

// A random version-4 UUID, lower-case with hyphens; the error when the
// system's entropy source fails.
Result<std::string> random_uuid_v4() {
  try {
    return boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& e) {
    return fail(std::string("no random id: ") + e.what());
  }
}

std::string project_display_name(const std::filesystem::path& dir) {
  // A path such as "/" has no file name and gives an empty text. Invalid UTF-8 is replaced, which
  // is enough for a name that is only displayed.
  auto name = dir.filename();
  if (name.empty() || name == "." || name == "..") return "";
  return text::decode_lossy(name.native());
}

}  // namespace

// Within a project the known frameworks come first, then the shorter host names.
// "laptop.shop.localhost" (21 characters) thus precedes "laptop.shop-api.localhost" (25); by text
// alone the second would win, since "-" sorts before ".".
void sort_services(std::vector<PreviewService>& services) {
  std::stable_sort(services.begin(), services.end(), [](const PreviewService& a, const PreviewService& b) {
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    if (a.project_cwd != b.project_cwd) return a.project_cwd < b.project_cwd;
    const bool ka = known_framework(a.name);
    const bool kb = known_framework(b.name);
    if (ka != kb) return ka;
    if (a.hostname.size() != b.hostname.size()) return a.hostname.size() < b.hostname.size();
    return a.hostname < b.hostname;
  });
}

json::Value services_to_json(const std::vector<PreviewService>& services) { return json::to_value(services); }

Result<std::shared_ptr<PreviewCatalog>> PreviewCatalog::open(std::filesystem::path registry_path, std::string device_id,
                                                             std::string device_name) {
  // The names are loaded before the catalog exists, so a failed load gives the caller an error and
  // no catalog.
  auto names = load_names(registry_path, device_name);
  if (!names) return std::unexpected(std::move(names.error()));
  return std::shared_ptr<PreviewCatalog>(
      new PreviewCatalog(std::move(registry_path), std::move(device_id), std::move(device_name), std::move(*names)));
}

PreviewCatalog::PreviewCatalog(std::filesystem::path path, std::string device_id, std::string device_name, Names names)
    : path_(std::move(path)),
      device_id_(std::move(device_id)),
      device_name_(std::move(device_name)),
      names_(std::move(names)) {}

Names PreviewCatalog::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

std::vector<PreviewService> PreviewCatalog::local_services() const {
  std::lock_guard lock(mutex_);
  std::vector<PreviewService> out;
  for (const auto& [id, entry] : local_) out.push_back(entry.service);
  return out;
}

// Gives a copy, process included, that stays valid when a later refresh replaces the list.
std::optional<LocalService> PreviewCatalog::local_service(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = local_.find(std::string(id));
  if (it == local_.end()) return std::nullopt;
  return it->second;
}

// A local service wins over the peers' ones. Among the peers the name has to be unique: a second
// match gives none, as there is no telling which one was meant.
std::optional<PreviewService> PreviewCatalog::find_by_hostname(std::string_view hostname) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : local_)
    if (entry.service.hostname == hostname) return entry.service;
  std::optional<PreviewService> found;
  for (const auto& [device, list] : peers_)
    for (const auto& service : list)
      if (service.hostname == hostname) {
        if (found) return std::nullopt;
        found = service;
      }
  return found;
}

// The caller must hold `mutex_`.
void PreviewCatalog::publish_locked() {
  PreviewSnapshot next;
  for (const auto& [id, entry] : local_) next.services.push_back(entry.service);
  for (const auto& [device, list] : peers_) next.services.insert(next.services.end(), list.begin(), list.end());
  // Sorted before the comparison, so the order in which services were gathered does not count as a
  // change.
  sort_services(next.services);
  next.error = proxy_error_;
  next.proxy_port = proxy_port_;
  // Every send happens under mutex_, so nothing changes between the look
  // and the send.
  if (sender_.get() == next) return;
  sender_.send(std::move(next));
}

Result<void> PreviewCatalog::apply_peer_catalog(const std::string& device_id, std::vector<PreviewService> services) {
  if (device_id == device_id_) return fail("cannot replace the local device catalog");
  if (services.size() > max_peer_services) return fail("too many advertised preview services");
  // The whole list is checked before the lock is taken. One bad entry refuses all of it and leaves
  // the peer's earlier list in place; a repeated id is caught by the failed insert.
  std::set<std::string> ids;
  for (const auto& s : services) {
    const bool ok = s.device_id == device_id && valid_preview_hostname(s.hostname) && !s.id.empty() &&
                    s.id.size() <= 128 && ids.insert(s.id).second && s.project_cwd.size() <= 4096 &&
                    s.name.size() <= 128;
    if (!ok) return fail("invalid peer service advertisement");
  }
  std::lock_guard lock(mutex_);
  // A peer gets its label with its first list that is not empty; later lists reuse the stored one.
  if (!services.empty() && !names_.peer_labels.contains(device_id)) {
    const auto& host = services.front().hostname;
    // The label must differ from this device's own and from the other peers', or two devices would
    // share host names.
    std::set<std::string> used{names_.device_label};
    for (const auto& [id, label] : names_.peer_labels) used.insert(label);
    names_.peer_labels[device_id] = unique_label(host.substr(0, host.find('.')), used);
    if (auto saved = save_names(path_, names_); !saved) return saved;
  }
  if (!services.empty()) {
    const auto& label = names_.peer_labels[device_id];
    // Swaps the first part only: with the stored label "laptop-2", "laptop.shop.localhost" becomes
    // "laptop-2.shop.localhost". The dot is there, as the host name passed the check above.
    for (auto& s : services) s.hostname = label + s.hostname.substr(s.hostname.find('.'));
  }
  peers_[device_id] = std::move(services);
  publish_locked();
  return {};
}

// The peer's label stays in the names, so its host names are the same when it comes back.
void PreviewCatalog::remove_peer(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  peers_.erase(device_id);
  publish_locked();
}

void PreviewCatalog::clear_peers() {
  std::lock_guard lock(mutex_);
  peers_.clear();
  publish_locked();
}

void PreviewCatalog::set_proxy_status(std::uint16_t port, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  proxy_port_ = port;
  proxy_error_ = std::move(error);
  publish_locked();
}

Result<void> PreviewCatalog::refresh_local(std::vector<PreviewCandidate> candidates) {
  struct Sorted {
    PreviewCandidate candidate;
    DevServerKind kind;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(candidates.size());
  for (auto& c : candidates) {
    // The kind has to be worked out before the candidate is moved away on the next line.
    auto kind = dev_server_kind(c.process.args);
    sorted.push_back({std::move(c), std::move(kind)});
  }
  // The order decides who keeps a place when duplicates and the limit cut the list, and who is
  // first to get a project's plain label. Higher scores go first, then owned processes, then older
  // ones; pid and address settle the rest.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    if (int c = compare_paths(a.candidate.root, b.candidate.root); c != 0) return c < 0;
    if (a.kind.score != b.kind.score) return a.kind.score > b.kind.score;
    const auto& pa = a.candidate.process;
    const auto& pb = b.candidate.process;
    if (pa.owned != pb.owned) return pa.owned;
    if (pa.started_at_ms != pb.started_at_ms) return pa.started_at_ms < pb.started_at_ms;
    if (pa.pid != pb.pid) return pa.pid < pb.pid;
    return pa.addr < pb.addr;
  });

  // Scoring and sorting are done by now; from here on names and lists must not change under the
  // loop.
  std::lock_guard lock(mutex_);
  // Project and service labels share one set, since a project's label also serves as the label of
  // its first service.
  std::set<std::string> used;
  for (const auto& [key, project] : names_.projects) {
    used.insert(project.label);
    for (const auto& s : project.services) used.insert(s.label);
  }
  // Built apart from `local_`, which is still needed to recognise the processes of the last scan
  // and stays as it is if this one fails.
  std::map<std::string, LocalService> next;
  std::vector<std::pair<std::filesystem::path, std::uint16_t>> seen;
  bool changed = false;
  std::size_t examined = 0;
  for (auto& [candidate, kind] : sorted) {
    // Duplicates count towards the limit too, because the test comes before they are skipped.
    if (examined++ == max_local_candidates) break;
    const auto& process = candidate.process;
    const auto port = process.addr.port();
    const bool duplicate = std::ranges::any_of(seen, [&](const auto& pair) {
      return pair.second == port && compare_paths(pair.first, candidate.root) == 0;
    });
    if (duplicate) continue;
    // One project and port make one service, for instance when a server listens on two addresses.
    // The first in the sorted order stays.
    seen.emplace_back(candidate.root, port);

    const auto key = path_text(candidate.root);
    auto project_it = names_.projects.find(key);
    if (project_it == names_.projects.end()) {
      const auto final_name = candidate.root.filename().native();
      // A root such as "/" or a name that is not valid UTF-8 falls back to "project".
      const std::string name =
          !final_name.empty() && final_name != "." && final_name != ".." && text::is_valid_utf8(final_name)
              ? final_name
              : "project";
      auto id = random_uuid_v4();
      if (!id) return std::unexpected(id.error());
      ProjectName project{*id, unique_label(label_slug(name), used), {}};
      used.insert(project.label);
      project_it = names_.projects.emplace(key, std::move(project)).first;
      changed = true;
    }
    auto& project = project_it->second;
    // Made of folder, arguments and port but not of the pid, so a server restarted in the same way
    // can be recognised.
    const auto fingerprint = service_fingerprint(process.cwd, process.args, port);

    // Looks for the very same process in the last scan. The start time tells it from a later
    // process that was given the same pid.
    std::optional<std::string> previous;
    for (const auto& [id, entry] : local_)
      if (entry.process.pid == process.pid && entry.process.started_at_ms == process.started_at_ms &&
          entry.process.addr.port() == port) {
        previous = id;
        break;
      }
    const ServiceName* identity = nullptr;
    // The entry this process had last time is preferred; failing that, any entry with the same
    // fingerprint will do. An entry already in `next` is skipped, so two servers never share an id
    // in one scan.
    if (previous)
      for (const auto& s : project.services)
        if (s.fingerprint == fingerprint && s.id == *previous && !next.contains(s.id)) {
          identity = &s;
          break;
        }
    if (!identity)
      for (const auto& s : project.services)
        if (s.fingerprint == fingerprint && !next.contains(s.id)) {
          identity = &s;
          break;
        }

    const auto name = display_name(kind, process.args, process.cwd);
    if (!identity) {
      // The first service takes the project's label as it is; that label is already in `used`, so
      // `unique_label` would refuse it. A later one in project "shop" with the slug "api" asks for
      // "shop-api".
      std::string label = project.services.empty()
                              ? project.label
                              : unique_label(project.label + "-" + label_slug(name), used);
      used.insert(label);
      auto id = random_uuid_v4();
      if (!id) return std::unexpected(id.error());
      project.services.push_back({*id, fingerprint, std::move(label)});
      // Taken after the push, which may move the vector's elements. Nothing is added to it again
      // while the pointer is in use.
      identity = &project.services.back();
      changed = true;
    }

    PreviewService service{.id = identity->id,
                           .project_id = project.id,
                           .project_name = project_display_name(candidate.root),
                           .project_cwd = key,
                           .device_id = device_id_,
                           .device_name = device_name_,
                           .hostname = names_.device_label + "." + identity->label + ".localhost",
                           .name = name,
                           .port = port,
                           .pid = process.pid,
                           .cwd = path_text(process.cwd),
                           .started_at = process.started_at_ms,
                           .tessarin_owned = process.owned};
    // Copied out first, because the call below moves `service`, and its id with it.
    auto id = service.id;
    next.insert_or_assign(std::move(id), LocalService{std::move(service), process});
  }
  // The file is written only when a project or a service was added, not at each scan.
  if (changed)
    if (auto saved = save_names(path_, names_); !saved) return saved;
  // Replaced only after the save, so the host names about to be published are already stored.
  local_ = std::move(next);
  publish_locked();
  return {};
}

}  // namespace tessarin::engine::previews
