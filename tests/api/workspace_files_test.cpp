// The workspace file params and replies as the wire spells them: member
// order, members left out when absent, enumeration texts, the flattened
// target, and the readers' refusals.
#include <gtest/gtest.h>

#include "api/files/workspace_file_params.hpp"
#include "api/files/workspace_file_replies.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::api {
namespace {

template <class T>
std::string read_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse";
  auto r = json::read_parsed<T>(*v);
  return r ? json::write(*r) : "err: " + r.error().message();
}

TEST(WorkspaceFileParams, TargetIsFlattenedAndDefaultsApply) {
  EXPECT_EQ(read_text<ListWorkspaceDirectoryRequest>(R"({"spaceId":"s","cursor":null})"),
            R"({"spaceId":"s","directory":"","includeIgnored":false})");
  EXPECT_EQ(read_text<ReadWorkspaceFileRequest>(R"({"chatId":"c","path":"a"})"), R"({"chatId":"c","path":"a"})");
  EXPECT_EQ(read_text<WriteWorkspaceFileRequest>(
                R"({"spaceId":"s","path":"a","text":"t","encoding":"utf16","lineEnding":"lf","expectedCheckoutId":"x","expectedContentHash":"h"})")
                .substr(0, 5),
            "err: ");
  EXPECT_EQ(read_text<MoveWorkspaceEntryRequest>(
                R"({"spaceId":"s","operationId":"o","sourcePath":"a","destinationPath":"b","expectedCheckoutId":"x","expectedSourceRevision":"r","expectedKind":"directory"})"),
            R"({"spaceId":"s","operationId":"o","sourcePath":"a","destinationPath":"b","expectedCheckoutId":"x","expectedSourceRevision":"r","expectedKind":"directory"})");
}

TEST(WorkspaceFileReplies, MembersInWireOrderAndAbsentOnesLeftOut) {
  DirectoryEntry entry;
  entry.path = "a/b";
  entry.name = "b";
  entry.kind = EntryKind::Symlink;
  entry.read_only = true;
  DirectoryListing listing;
  listing.checkout_id = "c";
  listing.mutation_capabilities = MutationCapabilities{};
  listing.directory = "a";
  listing.entries = {entry};
  EXPECT_EQ(json::write(listing),
            R"({"checkoutId":"c","mutationCapabilities":{"moveEntry":true,"deleteEntry":true},"directory":"a","entries":[{"path":"a/b","name":"b","kind":"symlink","ignored":false,"readOnly":true}],"truncated":false})");
  EXPECT_EQ(json::write(WriteOutcome(write_outcome::Conflict{WriteConflictReason::NotRegularFile, {}, {}})),
            R"({"status":"conflict","reason":"notRegularFile"})");
  EXPECT_EQ(json::write(EntryOpOutcome(entry_op::Rejected{"o", RejectionReason::PartialFailure, "m"})),
            R"({"status":"rejected","operationId":"o","reason":"partialFailure","message":"m"})");
  EXPECT_EQ(json::write(WorkspaceWatchItem{3, false, {WorkspaceFileChange{std::nullopt, FileChangeKind::Renamed, "b", "a"}}}),
            R"({"sequence":3,"resyncRequired":false,"changes":[{"kind":"renamed","path":"b","oldPath":"a"}]})");
  WorkspaceFileText text;
  text.checkout_id = "c";
  text.path = "p";
  text.read_only_reason = ReadOnlyReason::OutsideWorkspace;
  EXPECT_EQ(json::write(text),
            R"({"checkoutId":"c","path":"p","size":0,"encoding":"unsupported","readOnlyReason":"outsideWorkspace","truncated":false})");
}

}  // namespace
}  // namespace tessarin::api
