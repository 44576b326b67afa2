/*
 * Loads the paired hosts and guards their file against being overwritten after a failed read. A
 * load leaves either a list or an error text, and changes go through ensure_readable to reach the
 * list and its save.
 */
#include "remote/paired_hosts.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "remote/list_file.hpp"
#include "remote/scopes.hpp"

namespace tessarin::remote {

constexpr std::string_view log_target = "tessarin_engine::remote_peers";

std::filesystem::path paired_hosts_path(const std::filesystem::path& data_dir) {
  return data_dir / "remote" / "paired-hosts.json";
}

RemoteResult<void> KnownHosts::save(std::vector<KnownHost> hosts) {
  for (auto& h : hosts) h.scopes = normalize_scopes(std::move(h.scopes));
  // The file record takes a copy, so hosts is still whole for the move below.
  if (auto w = write_list_file(path_, KnownHostsFile{list_file_version, hosts}); !w) return w;
  hosts_ = std::move(hosts);
  return {};
}

const KnownHost* KnownHosts::find(const std::vector<KnownHost>& hosts, std::string_view id) {
  for (const auto& h : hosts)
    if (h.id == id) return &h;
  return nullptr;
}

PairedComputers PairedComputers::load(const std::filesystem::path& data_dir) {
  auto path = paired_hosts_path(data_dir);
  PairedComputers out;
  auto file = read_list_file<KnownHostsFile>(path);
  if (!file) {
    // A plain read error keeps its own text; a parse error names the path.
    out.error_ = file.error().detail;
    LOG_WARN(log_target, "remote: paired hosts unreadable", {"error", *out.error_});
    return out;
  }
  std::vector<KnownHost> hosts;
  if (*file) hosts = std::move((*file)->hosts);
  for (auto& h : hosts) h.scopes = normalize_scopes(std::move(h.scopes));
  out.hosts_ = KnownHosts(std::move(path), std::move(hosts));
  return out;
}

Result<KnownHosts*> PairedComputers::ensure_readable() {
  // Without a list there is no KnownHosts to save through, so an unreadable file stays as it is.
  if (!hosts_) return fail("the paired-computer list can't be read, so it won't be changed: " + error_.value_or(""));
  return &*hosts_;
}

std::vector<KnownHost> with_paired_host(std::vector<KnownHost> hosts, KnownHost host) {
  // Pairing again replaces the old record entirely, addresses and revocation included, and moves
  // the host to the end.
  std::erase_if(hosts, [&](const KnownHost& h) { return h.id == host.id; });
  hosts.push_back(std::move(host));
  return hosts;
}

void note_reached(KnownHost& host, const std::string& address, std::uint64_t now_seconds) {
  // Removing the address first prevents a duplicate: reaching C in A, B, C gives C, A, B. The
  // argument must not refer to an element of host.addrs, which this erase shifts.
  std::erase(host.addrs, address);
  host.addrs.insert(host.addrs.begin(), address);
  if (host.addrs.size() > max_stored_addrs) host.addrs.resize(max_stored_addrs);
  host.last_connected_at = now_seconds;
}

}  // namespace tessarin::remote
