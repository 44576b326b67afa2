#include "engine/workspace/snapshot_store.hpp"

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"

namespace tessarin::engine::workspace {

Result<std::optional<std::string>> FileSnapshotStore::load() { return fs::read_file_if_exists(path_); }

Result<void> FileSnapshotStore::save(std::string_view text) { return fs::write_file_atomic(path_, text); }

}  // namespace tessarin::engine::workspace
