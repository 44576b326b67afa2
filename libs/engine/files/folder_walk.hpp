// A breadth-first walk over the entries below a folder, links never
// followed (a link to a folder is an entry, not a folder). The visitor
// decides for each folder whether to enter it, and may stop the walk.
// Folders and entries that cannot be read are passed over.
//
// Blocking; the visitor runs on the calling thread.
#pragma once

#include <filesystem>
#include <functional>

namespace tessarin::engine::files {

enum class WalkStep { Enter, Skip, Stop };

// `visit` gets every entry with its own type (`is_folder`); for a folder
// Enter queues it. Returns false when the visitor stopped the walk.
bool walk_breadth_first(const std::filesystem::path& root,
                        const std::function<WalkStep(const std::filesystem::path& path, bool is_folder)>& visit);

}  // namespace tessarin::engine::files
