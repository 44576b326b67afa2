// The device id: a random UUID that names this installation, created once
// per data folder (`device-id`) and never changed.
//
// Safe between processes and threads: creators serialise on the advisory
// lock of `device-id.lock`, and a new id is published by an atomic link or
// rename of a fully written and synced file. Blocking call (it may wait for
// another creator's lock).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace tessarin::engine {

Result<std::string> load_or_create_device_id(const std::filesystem::path& data_dir);

}  // namespace tessarin::engine
