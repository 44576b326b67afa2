// Where a chat's run journal and its marker files live: one file per chat in
// the "journals" folder of the data folder, "<name>.jsonl", where the name is
// the chat id with every byte that is not an ASCII letter, digit or "-"
// escaped as "_" and two lower-case hex digits ("a.b" -> "a_2eb"). The escape
// keeps names apart for ids that differ only in such characters; ids made of
// letters, digits and "-" (every generated id) keep their own text as name.
//
// Journals written before the escape replaced each such character by one "_",
// so two ids could share a file. `resolve_journal_path` still finds such a
// journal: the escaped name when that file exists, else the old name when
// that file exists, else the escaped name. Readers and the appender go
// through it, so a chat keeps the journal it had.
//
// `run_journal_path` and `legacy_journal_path` are pure; the others look at
// the file system (blocking, stateless, safe from any thread).
#pragma once

#include <filesystem>
#include <string_view>

namespace tessarin::engine::journal {

// The "journals" folder of a data folder.
std::filesystem::path journals_dir(const std::filesystem::path& data_dir);

// The escaped file name's path. Cannot fail.
std::filesystem::path run_journal_path(const std::filesystem::path& dir, std::string_view chat_id);

// The name journals had before: one "_" per character (a multi-byte UTF-8
// character, or an invalid byte, is one character) that is not an ASCII
// letter, digit or "-".
std::filesystem::path legacy_journal_path(const std::filesystem::path& dir, std::string_view chat_id);

// The journal the chat uses: see above.
std::filesystem::path resolve_journal_path(const std::filesystem::path& dir, std::string_view chat_id);

// A marker file beside a journal: the journal's path with `extension`
// (".stopped") in place of ".jsonl".
std::filesystem::path journal_marker_path(const std::filesystem::path& journal, std::string_view extension);

}  // namespace tessarin::engine::journal
