#include "engine/previews/discovery_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>

#include "base/fs/read_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/previews/socket_diag.hpp"

namespace tessarin::engine::previews {

namespace {

std::size_t component_count(const std::filesystem::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

bool leads(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 8> sign_in_words{"sso",    "auth",   "login",   "oauth",
                                                        "signin", "oauth2", "sign-in", "authenticate"};

std::vector<std::string> read_args(const std::filesystem::path& file) {
  std::vector<std::string> args;
  auto bytes = fs::read_file(file);
  if (!bytes) return args;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const auto piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    if (piece.empty()) continue;
    if (!text::is_valid_utf8(piece)) break;
    args.emplace_back(piece);
  }
  return args;
}

std::optional<std::uint32_t> pid_of(std::string_view name) {
  auto value = parse_decimal(name, 0xFFFFFFFFu);
  if (!value || name.starts_with('+')) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// A link's target with one readlink (std::filesystem asks lstat first, and
// /proc's links report no size).
std::optional<std::string> read_link(const std::filesystem::path& link) {
  std::array<char, 4096> buffer{};
  const auto n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool same_user(const std::filesystem::path& dir, uid_t euid) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == euid;
}

// The parent pid from a process's stat file; none for another user's
// process or an unreadable one.
std::optional<std::uint32_t> parent_of(const std::filesystem::path& dir, uid_t euid) {
  if (!same_user(dir, euid)) return std::nullopt;
  auto text = fs::read_file(dir / "stat");
  if (!text) return std::nullopt;
  auto fields = proc_stat_fields(*text);
  if (!fields || fields->size() < 2) return std::nullopt;
  auto ppid = parse_decimal((*fields)[1], 0xFFFFFFFFu);
  if (!ppid) return std::nullopt;
  return static_cast<std::uint32_t>(*ppid);
}

}  // namespace

std::vector<std::filesystem::path> prepare_roots(const std::vector<std::string>& roots) {
  std::set<std::string> given(roots.begin(), roots.end());
  std::set<std::string> canonical;
  for (const auto& root : given) {
    std::error_code ec;
    auto c = std::filesystem::canonical(std::filesystem::path(root), ec);
    if (!ec) canonical.insert(c.native());
  }
  std::vector<std::filesystem::path> out(canonical.begin(), canonical.end());
  std::stable_sort(out.begin(), out.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return component_count(a) > component_count(b);
  });
  return out;
}

const std::filesystem::path* containing_root(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& cwd) {
  for (const auto& root : roots)
    if (leads(root, cwd)) return &root;
  return nullptr;
}

bool names_sign_in_tool(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (std::ranges::find(sign_in_words, args[i]) != sign_in_words.end()) return true;
  }
  return false;
}

bool descends_from(std::uint32_t pid, std::uint32_t engine_pid,
                   const std::unordered_map<std::uint32_t, std::uint32_t>& parents) {
  std::size_t count = 0;
  std::uint32_t at = pid;
  for (;;) {
    if (count >= max_ancestor_steps) return false;
    if (at == engine_pid) return true;
    ++count;
    auto it = parents.find(at);
    if (it == parents.end() || it->second == at || it->second == 0) return false;
    at = it->second;
  }
}

std::vector<PreviewCandidate> scan_listening_ports(const ProjectRoots& project_roots) {
  ScanSource source;
  source.engine_pid = static_cast<std::uint32_t>(getpid());
  source.euid = geteuid();
  source.boot = proc_boot_clock();
  source.ask_kernel = true;
  return scan_listening_ports(project_roots, source);
}

std::vector<PreviewCandidate> scan_listening_ports(const ProjectRoots& project_roots, const ScanSource& source) {
  const auto roots = prepare_roots(project_roots ? project_roots() : std::vector<std::string>{});

  std::unordered_map<std::string, Endpoint> sockets;
  auto from_kernel = source.ask_kernel ? listening_tcp_sockets() : std::nullopt;
  if (from_kernel) {
    sockets = std::move(*from_kernel);
  } else {
    if (auto text = fs::read_file(source.proc / "net/tcp")) add_listening_sockets(*text, false, sockets);
    if (auto text = fs::read_file(source.proc / "net/tcp6")) add_listening_sockets(*text, true, sockets);
  }

  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  std::vector<ListeningProcess> records;
  std::error_code ec;
  std::filesystem::directory_iterator it(source.proc, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    auto pid = pid_of(name);
    if (!pid) continue;
    const auto dir = it->path();
    if (!same_user(dir, source.euid)) continue;
    auto cwd_text = read_link(dir / "cwd");
    if (!cwd_text) continue;
    const std::filesystem::path cwd(std::move(*cwd_text));
    // A process outside every project folder can give no candidate: its
    // sockets are not looked for (most processes of a desktop).
    if (!containing_root(roots, cwd)) continue;
    auto stat_text = fs::read_file(dir / "stat");
    if (!stat_text) continue;
    auto fields = proc_stat_fields(*stat_text);
    if (!fields || fields->size() < 2) continue;
    auto ppid = parse_decimal((*fields)[1], 0xFFFFFFFFu);
    if (!ppid) continue;
    parents[*pid] = static_cast<std::uint32_t>(*ppid);
    const auto started = process_started_ms(*fields, source.boot);
    std::vector<ListeningProcess> found;
    std::error_code fd_ec;
    std::filesystem::directory_iterator fds(dir / "fd", fd_ec);
    if (fd_ec) continue;
    for (; !fd_ec && fds != std::filesystem::directory_iterator(); fds.increment(fd_ec)) {
      const auto target = read_link(fds->path());
      if (!target || !target->starts_with("socket:[") || !target->ends_with("]")) continue;
      auto socket = sockets.find(target->substr(8, target->size() - 9));
      if (socket == sockets.end()) continue;
      found.push_back({cwd, {}, socket->second, started, *pid, static_cast<std::uint32_t>(*ppid), false});
    }
    if (found.empty()) continue;
    const auto args = read_args(dir / "cmdline");
    for (auto& record : found) {
      record.args = args;
      records.push_back(std::move(record));
    }
  }

  // The parent chains of the records, read as far as the walk goes.
  for (const auto& record : records) {
    std::uint32_t at = record.pid;
    for (std::size_t step = 0; step < max_ancestor_steps && at != source.engine_pid && at != 0; ++step) {
      auto known = parents.find(at);
      if (known == parents.end()) {
        auto parent = parent_of(source.proc / std::to_string(at), source.euid);
        if (!parent) break;
        known = parents.emplace(at, *parent).first;
      }
      if (known->second == at) break;
      at = known->second;
    }
  }
  for (auto& record : records) record.owned = descends_from(record.pid, source.engine_pid, parents);
  std::stable_sort(records.begin(), records.end(), [](const ListeningProcess& a, const ListeningProcess& b) {
    if (a.addr != b.addr) return a.addr < b.addr;
    return a.pid < b.pid;
  });
  records.erase(std::unique(records.begin(), records.end(),
                            [](const ListeningProcess& a, const ListeningProcess& b) {
                              return a.addr == b.addr && a.pid == b.pid;
                            }),
                records.end());

  std::vector<PreviewCandidate> out;
  for (auto& record : records) {
    if (record.addr.port() == skipped_port) continue;
    if (record.pid == source.engine_pid) continue;
    if (names_sign_in_tool(record.args)) continue;
    const auto* root = containing_root(roots, record.cwd);
    if (!root) continue;
    out.push_back({*root, std::move(record)});
  }
  return out;
}

}  // namespace tessarin::engine::previews
