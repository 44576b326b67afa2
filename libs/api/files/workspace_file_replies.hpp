// The replies of the workspace file methods, the items of
// `WatchWorkspaceFiles`, and the folder browser's `ListFolders` and
// `ListDrives` answers. Members are declared in their wire order; optional
// members are left out when absent.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/files/workspace_file_params.hpp"
#include "base/json/record.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::api {

// ---- ListWorkspaceDirectory ----

struct DirectoryEntry {
  std::optional<std::string> mutation_revision;  // absent for links
  std::string path;                              // below the workspace root, "/"-joined
  std::string name;
  EntryKind kind = EntryKind::File;
  std::optional<std::uint64_t> size;  // regular files only
  std::optional<proto::UtcTime> modified_at;
  bool ignored = false;
  bool read_only = false;
};
// Required members are written even when false, so a reader finds `ignored` and `readOnly` on an
// entry that is neither; the three default_absent members have to be tested before use.
TESSARIN_JSON_RECORD(DirectoryEntry, "DirectoryEntry", (mutation_revision, "mutationRevision", default_absent),
                     (path, "path", required), (name, "name", required), (kind, "kind", required),
                     (size, "size", default_absent), (modified_at, "modifiedAt", default_absent),
                     (ignored, "ignored", required), (read_only, "readOnly", required));

// Both flags start true, so code that makes this record must clear what is not possible; a default
// one grants moves and deletes alike.
struct MutationCapabilities {
  bool move_entry = true;
  bool delete_entry = true;
};
TESSARIN_JSON_RECORD(MutationCapabilities, "MutationCapabilities", (move_entry, "moveEntry", required),
                     (delete_entry, "deleteEntry", required));

struct DirectoryListing {
  std::optional<std::string> checkout_id;
  // Absent is not the same as both flags false: absent says nothing about moves and deletes, while
  // false denies them.
  std::optional<MutationCapabilities> mutation_capabilities;
  std::string directory;
  std::vector<DirectoryEntry> entries;
  // Nothing in the type ties the cursor to `truncated`, so whoever fills the listing sets each on
  // purpose and a reader tests each on its own.
  std::optional<std::string> next_cursor;
  bool truncated = false;
};
TESSARIN_JSON_RECORD(DirectoryListing, "DirectoryListing", (checkout_id, "checkoutId", default_absent),
                     (mutation_capabilities, "mutationCapabilities", default_absent),
                     (directory, "directory", required), (entries, "entries", required),
                     (next_cursor, "nextCursor", default_absent), (truncated, "truncated", required));

// ---- ReadWorkspaceFile ----

enum class TextEncoding { Utf8, Utf8Bom, Binary, Unsupported };
// The wire carries these texts, not the enumerators' numbers. The enumerators may be reordered,
// but changing a text breaks a peer that knows the old one.
TESSARIN_JSON_ENUM(TextEncoding, (Utf8, "utf8"), (Utf8Bom, "utf8Bom"), (Binary, "binary"),
                   (Unsupported, "unsupported"));

// None is a finding of its own; it differs from an absent `line_ending` in WorkspaceFileText,
// which reports no finding at all.
enum class LineEnding { Lf, Crlf, Mixed, None };
TESSARIN_JSON_ENUM(LineEnding, (Lf, "lf"), (Crlf, "crlf"), (Mixed, "mixed"), (None, "none"));

enum class ReadOnlyReason {
  Binary,
  UnsupportedEncoding,
  MixedLineEndings,
  Symlink,
  TooLarge,
  PermissionDenied,
  NotRegularFile,
  OutsideWorkspace
};
// The text "binary" also stands in TextEncoding's table. The two do not clash, because each is
// read by its own member, `readOnlyReason` here and `encoding` there.
TESSARIN_JSON_ENUM(ReadOnlyReason, (Binary, "binary"), (UnsupportedEncoding, "unsupportedEncoding"),
                   (MixedLineEndings, "mixedLineEndings"), (Symlink, "symlink"), (TooLarge, "tooLarge"),
                   (PermissionDenied, "permissionDenied"), (NotRegularFile, "notRegularFile"),
                   (OutsideWorkspace, "outsideWorkspace"));

// Describes a file whether or not its content is sent: checkout, path, size, encoding and
// `truncated` are required, the rest may be missing. A symlink, for instance, can be answered with
// its path, a reason and no text.
struct WorkspaceFileText {
  std::string checkout_id;
  std::string path;
  // Absent and empty differ: an empty text file can be given as "" with size 0, while absent means
  // that the reply carries no content.
  std::optional<std::string> text;
  std::optional<std::string> content_hash;
  std::uint64_t size = 0;
  std::optional<proto::UtcTime> modified_at;
  // Starts at Unsupported, so a reply whose encoding was never worked out does not pass for UTF-8.
  TextEncoding encoding = TextEncoding::Unsupported;
  std::optional<LineEnding> line_ending;
  std::optional<ReadOnlyReason> read_only_reason;
  bool truncated = false;
};
TESSARIN_JSON_RECORD(WorkspaceFileText, "WorkspaceFileText", (checkout_id, "checkoutId", required),
                     (path, "path", required), (text, "text", default_absent),
                     (content_hash, "contentHash", default_absent), (size, "size", required),
                     (modified_at, "modifiedAt", default_absent), (encoding, "encoding", required),
                     (line_ending, "lineEnding", default_absent),
                     (read_only_reason, "readOnlyReason", default_absent), (truncated, "truncated", required));

// ---- ReadWorkspaceImage ----

struct WorkspaceImageChunk {
  std::string checkout_id;
  // Repeated in each chunk, so a caller that joins chunks can compare the hashes and notice that
  // the image changed between two reads.
  std::string content_hash;
  std::string mime_type;
  std::string data;  // Base64 with padding
  // Given outright, since the length of `data` is not the number of bytes it holds: Base64 turns 3
  // bytes into 4 characters and, with padding, 4 bytes into 8.
  std::uint64_t next_offset = 0;
  std::uint64_t size = 0;
  // Starts false, so the code that makes the last chunk has to set it; a caller that loops until
  // it is true would otherwise ask again.
  bool done = false;
};
TESSARIN_JSON_RECORD(WorkspaceImageChunk, "WorkspaceImageChunk", (checkout_id, "checkoutId", required),
                     (content_hash, "contentHash", required), (mime_type, "mimeType", required),
                     (data, "data", required), (next_offset, "nextOffset", required), (size, "size", required),
                     (done, "done", required));

// ---- WriteWorkspaceFile ----

struct WrittenFile {
  std::string path;
  std::string content_hash;
  std::uint64_t size = 0;
  std::optional<proto::UtcTime> modified_at;
};
TESSARIN_JSON_RECORD(WrittenFile, "WrittenFile", (path, "path", required), (content_hash, "contentHash", required),
                     (size, "size", required), (modified_at, "modifiedAt", default_absent));

enum class WriteConflictReason { Changed, Deleted, Replaced, NotRegularFile };
TESSARIN_JSON_ENUM(WriteConflictReason, (Changed, "changed"), (Deleted, "deleted"), (Replaced, "replaced"),
                   (NotRegularFile, "notRegularFile"));

namespace write_outcome {
struct Written {
  WrittenFile file;
};
TESSARIN_JSON_RECORD(Written, "Written", (file, "file", required));
struct Conflict {
  WriteConflictReason reason = WriteConflictReason::Changed;
  // This and the time below are optional because a deleted file, for one, has neither to report.
  std::optional<std::string> current_content_hash;
  std::optional<proto::UtcTime> current_modified_at;
};
TESSARIN_JSON_RECORD(Conflict, "Conflict", (reason, "reason", required),
                     (current_content_hash, "currentContentHash", default_absent),
                     (current_modified_at, "currentModifiedAt", default_absent));
}  // namespace write_outcome

// A type of its own and not an alias, so the JSON description below can be tied to its name. The
// inherited constructors let either alternative convert to it. Default-constructed, it holds the
// first alternative, a Written with an empty path and hash and size 0, so it reads as a success
// until it is assigned.
struct WriteOutcome : std::variant<write_outcome::Written, write_outcome::Conflict> {
  using variant::variant;
};
TESSARIN_JSON_UNION(WriteOutcome, "WriteOutcome", "status", (write_outcome::Written, "written"),
                    (write_outcome::Conflict, "conflict"));

// ---- WatchWorkspaceFiles, MoveWorkspaceEntry, DeleteWorkspaceEntry ----

enum class FileChangeKind { Created, Modified, Removed, Renamed };
TESSARIN_JSON_ENUM(FileChangeKind, (Created, "created"), (Modified, "modified"), (Removed, "removed"),
                   (Renamed, "renamed"));

struct WorkspaceFileChange {
  std::optional<std::string> operation_id;  // set for the engine's own moves and deletes
  FileChangeKind kind = FileChangeKind::Modified;
  // For a rename this is the new place: a.txt renamed to b.txt gives `path` "b.txt" and `old_path`
  // "a.txt".
  std::string path;
  std::optional<std::string> old_path;  // renames only
  // Compares every member, `operation_id` included, so the same move with and without an operation
  // id counts as two different changes.
  friend bool operator==(const WorkspaceFileChange&, const WorkspaceFileChange&) = default;
};
TESSARIN_JSON_RECORD(WorkspaceFileChange, "WorkspaceFileChange", (operation_id, "operationId", default_absent),
                     (kind, "kind", required), (path, "path", required), (old_path, "oldPath", default_absent));

struct WorkspaceWatchItem {
  std::uint64_t sequence = 0;
  // Stands beside the changes and does not replace them: both are required, so an item can carry
  // this flag with an empty list.
  bool resync_required = false;
  std::vector<WorkspaceFileChange> changes;
};
TESSARIN_JSON_RECORD(WorkspaceWatchItem, "WorkspaceWatchItem", (sequence, "sequence", required),
                     (resync_required, "resyncRequired", required), (changes, "changes", required));

enum class RejectionReason {
  InvalidPath,
  WorkspaceChanged,
  SourceMissing,
  SourceChanged,
  DestinationExists,
  InvalidDestination,
  PermissionDenied,
  Unsupported,
  Busy,
  PartialFailure
};
TESSARIN_JSON_ENUM(RejectionReason, (InvalidPath, "invalidPath"), (WorkspaceChanged, "workspaceChanged"),
                   (SourceMissing, "sourceMissing"), (SourceChanged, "sourceChanged"),
                   (DestinationExists, "destinationExists"), (InvalidDestination, "invalidDestination"),
                   (PermissionDenied, "permissionDenied"), (Unsupported, "unsupported"), (Busy, "busy"),
                   (PartialFailure, "partialFailure"));

namespace entry_op {
struct Applied {
  std::string operation_id;
  std::string checkout_id;
  // The same type that the watch items carry, so a client can match this change with the watched
  // one by `operation_id` and not handle it twice.
  WorkspaceFileChange change;
  std::optional<DirectoryEntry> entry;  // moves only
};
TESSARIN_JSON_RECORD(Applied, "Applied", (operation_id, "operationId", required),
                     (checkout_id, "checkoutId", required), (change, "change", required),
                     (entry, "entry", default_absent));
struct Rejected {
  std::string operation_id;
  // The default speaks of a destination, which a delete does not have, so set the reason
  // explicitly on each rejection.
  RejectionReason reason = RejectionReason::InvalidDestination;
  std::string message;
};
TESSARIN_JSON_RECORD(Rejected, "Rejected", (operation_id, "operationId", required), (reason, "reason", required),
                     (message, "message", required));
}  // namespace entry_op

// Built like WriteOutcome and with the same rule: default-constructed it is an Applied with empty
// ids, so assign the real outcome before it is sent.
struct EntryOpOutcome : std::variant<entry_op::Applied, entry_op::Rejected> {
  using variant::variant;
};
TESSARIN_JSON_UNION(EntryOpOutcome, "EntryOpOutcome", "status", (entry_op::Applied, "applied"),
                    (entry_op::Rejected, "rejected"));

// ---- ListFolders, ListDrives ----

struct FolderEntry {
  // The entry has no path of its own; its place follows from the `path` of the FolderListing that
  // holds it.
  std::string name;
  bool is_dir = false;
  bool is_repo = false;
};
TESSARIN_JSON_RECORD(FolderEntry, "FolderEntry", (name, "name", required), (is_dir, "isDir", required),
                     (is_repo, "isRepo", required));

struct FolderListing {
  std::string path;
  std::vector<FolderEntry> entries;
  // Unlike DirectoryListing there is no cursor beside it, so the reply can say that the list was
  // cut but gives no point to go on from.
  bool truncated = false;
};
TESSARIN_JSON_RECORD(FolderListing, "FolderListing", (path, "path", required), (entries, "entries", required),
                     (truncated, "truncated", required));

struct Drive {
  std::string name;
  std::string path;
};
TESSARIN_JSON_RECORD(Drive, "Drive", (name, "name", required), (path, "path", required));

// Wraps the list in an object, so members can be added later without changing the shape of the
// reply.
struct DrivesReply {
  std::vector<Drive> drives;
};
TESSARIN_JSON_RECORD(DrivesReply, "DrivesReply", (drives, "drives", required));

}  // namespace tessarin::api
