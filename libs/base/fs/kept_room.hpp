// Room the engine keeps on its data folder's disk for itself: a file whose
// blocks are allocated, given up a step at a time so that a small write of
// the engine's own still goes through once something else filled the disk,
// and taken again once there is room. Nobody but the engine writes its data
// folder, so what it keeps there is its own to hand out; agents that fill
// the disk from elsewhere never get it.
//
// Blocking calls, stateless (the room kept is the file's size): safe from
// any thread or process, two that give up at once giving up two steps.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tessarin::fs {

// Allocates `file` (0600, made when missing, never through a link) up to
// `size` bytes, `step` bytes at a time (smaller ones, down to a block, once
// a step finds no room), taking none of the last `leave` bytes the disk has
// free: true once it holds them all; false where the disk has no room for
// the rest (what it took is kept) or the file cannot be used.
bool keep_room(const std::filesystem::path& file, std::uint64_t size, std::uint64_t step, std::uint64_t leave = 0);

// Gives up `step` bytes of it (what is left, where less): the bytes given
// up, none where it kept none.
std::uint64_t give_up_room(const std::filesystem::path& file, std::uint64_t step);

// The bytes it keeps now.
std::uint64_t kept_room(const std::filesystem::path& file);

}  // namespace tessarin::fs
