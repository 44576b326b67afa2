// The host's list of paired devices, <data>/remote/paired-devices.json,
// held in memory: a change is written first and taken into memory only
// when the write succeeded.
//
// Not synchronised: it lives inside the host's state and is reached only
// under the host state's lock, file writes included.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "api/replies/remote_access.hpp"
#include "remote/crypto.hpp"
#include "remote/error.hpp"

namespace tessarin::remote {

using api::PairedDevice;

struct PairedDevicesFile {
  std::uint32_t version = 1;
  std::vector<PairedDevice> devices;
};
TESSARIN_JSON_RECORD(PairedDevicesFile, "File", (version, "version", required), (devices, "devices", required));

std::filesystem::path paired_devices_path(const std::filesystem::path& data_dir);

class PairedDeviceStore {
public:
  // A missing file is an empty list and is not created here.
  static RemoteResult<PairedDeviceStore> load(const std::filesystem::path& data_dir);

  std::vector<PairedDevice> snapshot() const { return devices_; }
  const std::vector<PairedDevice>& devices() const { return devices_; }
  // The first device with that key that is not revoked.
  std::optional<PairedDevice> find_by_key(const Key32& key) const;
  RemoteResult<void> replace(std::vector<PairedDevice> devices);
  // Writes without touching the held list (the caller changed it already).
  RemoteResult<void> write_file(const std::vector<PairedDevice>& devices) const;
  // Sets lastSeenAt of the device's first unrevoked record.
  RemoteResult<void> touch(std::string_view device_id, std::uint64_t now_seconds);
  // Revocation changes memory first, then writes.
  std::vector<PairedDevice>& held() { return devices_; }

private:
  PairedDeviceStore(std::filesystem::path path, std::vector<PairedDevice> devices)
      : path_(std::move(path)), devices_(std::move(devices)) {}
  std::filesystem::path path_;
  std::vector<PairedDevice> devices_;
};

// The first record with that id.
const PairedDevice* find_device(const std::vector<PairedDevice>& devices, std::string_view id);

}  // namespace tessarin::remote
