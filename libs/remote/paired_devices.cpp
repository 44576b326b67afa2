/*
 * Loads the device list, looks devices up and writes changes back as a whole file. Scopes are
 * normalised on loading, on writing and on replacing, so the list that replace keeps matches the
 * file it wrote.
 */
#include "remote/paired_devices.hpp"

#include "remote/list_file.hpp"
#include "remote/scopes.hpp"

namespace tessarin::remote {

std::filesystem::path paired_devices_path(const std::filesystem::path& data_dir) {
  return data_dir / "remote" / "paired-devices.json";
}

RemoteResult<PairedDeviceStore> PairedDeviceStore::load(const std::filesystem::path& data_dir) {
  auto path = paired_devices_path(data_dir);
  auto file = read_list_file<PairedDevicesFile>(path);
  if (!file) return remote_fail(file.error());
  std::vector<PairedDevice> devices;
  if (*file) devices = std::move((*file)->devices);
  for (auto& d : devices) d.scopes = normalize_scopes(std::move(d.scopes));
  return PairedDeviceStore(std::move(path), std::move(devices));
}

std::optional<PairedDevice> PairedDeviceStore::find_by_key(const Key32& key) const {
  for (const auto& d : devices_)
    if (!d.revoked && d.public_key.bytes == key) return d;
  // Revoked records are passed over, so a key whose records are all revoked counts as unknown.
  return std::nullopt;
}

RemoteResult<void> PairedDeviceStore::write_file(const std::vector<PairedDevice>& devices) const {
  PairedDevicesFile file{list_file_version, devices};
  for (auto& d : file.devices) d.scopes = normalize_scopes(std::move(d.scopes));
  return write_list_file(path_, file);
}

RemoteResult<void> PairedDeviceStore::replace(std::vector<PairedDevice> devices) {
  // On failure the held list is still the old one, in step with the caller's error.
  if (auto w = write_file(devices); !w) return w;
  for (auto& d : devices) d.scopes = normalize_scopes(std::move(d.scopes));
  devices_ = std::move(devices);
  return {};
}

RemoteResult<void> PairedDeviceStore::touch(std::string_view device_id, std::uint64_t now_seconds) {
  auto next = snapshot();
  for (auto& d : next) {
    if (d.id != device_id || d.revoked) continue;
    d.last_seen_at = now_seconds;
    // Returning at once is required: next has been moved from, so the loop must not continue.
    return replace(std::move(next));
  }
  // An unknown or revoked id is no error and causes no write.
  return {};
}

// Revoked records are found too. The pointer goes into the given vector and lasts only until that
// changes.
const PairedDevice* find_device(const std::vector<PairedDevice>& devices, std::string_view id) {
  for (const auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace tessarin::remote
