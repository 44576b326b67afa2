// The note of the frozen copies made outside the engine's folder (in the
// temporary folder, when the data folder's disk has no room): each copy's
// exact path, written before the copy is made and cleared once it is gone,
// in a file of the data folder whose room is taken when it is opened, so
// that noting a copy needs none of a full disk. What an earlier run left
// noted (it was killed, or a git it left still ran) is removed by a later
// start or stop, by those paths and nothing else.
//
// Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace tessarin::engine::repos::copies_elsewhere {

// Opens the note at `path`, made and given its room when it is not there:
// what it holds is an earlier run's. When it cannot get its room, that is
// logged and no copy made elsewhere is noted (its call still removes it).
void open(const std::filesystem::path& path);
void close();

enum class Noted {
  noted,
  // No note is open: the copy is its call's alone to remove.
  unnoted,
  // Every place in the note is taken, or the path does not fit one.
  no_room,
};

// Notes `copy` before it is made.
Noted note(const std::filesystem::path& copy);

// Clears the note of `copy`, once it was removed (or never made).
void forget(const std::filesystem::path& copy);

// Removes each copy an earlier run noted, with the files named
// `<copy><suffix>` beside it, where each is still what the engine makes (a
// folder of this user's that nobody else may enter, a file of this
// user's), and clears its note.
void sweep_earlier(std::span<const std::string_view> suffixes);

}  // namespace tessarin::engine::repos::copies_elsewhere
