// The hosts this engine paired with, <data>/remote/paired-hosts.json. A
// file that cannot be read leaves the list unreadable, keeping the error's
// text, and no change is written over it.
//
// Not synchronised: the engine guards it with its paired-peers lock, file
// writes included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/replies/key_text.hpp"
#include "api/replies/remote_access.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "remote/error.hpp"

namespace tessarin::remote {

struct KnownHost {
  std::string id;
  std::string name;
  api::PublicKeyText host_key;
  std::vector<std::string> addrs;  // most recently reached first
  std::vector<api::RemoteScope> scopes;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_connected_at;
  bool revoked = false;
  friend bool operator==(const KnownHost&, const KnownHost&) = default;
};
TESSARIN_JSON_RECORD(KnownHost, "KnownHost",
  (id, "id", required),
  (name, "name", required),
  (host_key, "hostKey", required),
  (addrs, "addrs", required),
  (scopes, "scopes", required),
  (paired_at, "pairedAt", required),
  (last_connected_at, "lastConnectedAt", default_absent),
  (revoked, "revoked", defaulted));

struct KnownHostsFile {
  std::uint32_t version = 1;
  std::vector<KnownHost> hosts;
};
TESSARIN_JSON_RECORD(KnownHostsFile, "File", (version, "version", required), (hosts, "hosts", required));

inline constexpr std::size_t max_stored_addrs = 8;

std::filesystem::path paired_hosts_path(const std::filesystem::path& data_dir);

class KnownHosts {
public:
  const std::vector<KnownHost>& hosts() const { return hosts_; }
  // The new list becomes the held one only when the write succeeded.
  RemoteResult<void> save(std::vector<KnownHost> hosts);
  static const KnownHost* find(const std::vector<KnownHost>& hosts, std::string_view id);

private:
  friend class PairedComputers;
  KnownHosts(std::filesystem::path path, std::vector<KnownHost> hosts)
      : path_(std::move(path)), hosts_(std::move(hosts)) {}
  std::filesystem::path path_;
  std::vector<KnownHost> hosts_;
};

// The paired-host list as loaded: readable, or the reason it is not.
class PairedComputers {
public:
  // Logs "remote: paired hosts unreadable" once when the file does not read.
  static PairedComputers load(const std::filesystem::path& data_dir);
  // The list, or "the paired-computer list can't be read, so it won't be
  // changed: " and the kept text.
  Result<KnownHosts*> ensure_readable();
  const std::optional<std::string>& unreadable() const { return error_; }

private:
  std::optional<KnownHosts> hosts_;
  std::optional<std::string> error_;
};

// The list changes of a pairing and of an opened link.
std::vector<KnownHost> with_paired_host(std::vector<KnownHost> hosts, KnownHost host);
void note_reached(KnownHost& host, const std::string& address, std::uint64_t now_seconds);

}  // namespace tessarin::remote
