// The workspace file params and replies as the wire spells them: member
// order, members left out when absent, enumeration texts, the flattened
// target, and the readers' refusals.
#include <gtest/gtest.h>

#include "api/files/workspace_file_params.hpp"
#include "api/files/workspace_file_replies.hpp"
#include "api/search/search_params.hpp"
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
            R"({"spaceId":"s","operationId":"o","expectedCheckoutId":"x","sourcePath":"a","destinationPath":"b","expectedSourceRevision":"r","expectedKind":"directory"})");
}

// A missing key is named by the record's own order, whatever order the call
// gave the others in, and before a bad target value: each record's required
// keys in turn, with every earlier one present (given last to first).
TEST(WorkspaceFileParams, MissingKeysAreReportedInTheRecordsOrder) {
  using Reader = std::string (*)(std::string_view);
  const struct {
    std::string_view record;
    Reader read;
    std::vector<std::pair<std::string, std::string>> required;  // key, a valid value
  } records[] = {
      {"ReadWorkspaceFileRequest", &read_text<ReadWorkspaceFileRequest>, {{"path", R"("a")"}}},
      {"ReadWorkspaceImageRequest",
       &read_text<ReadWorkspaceImageRequest>,
       {{"path", R"("a.png")"}, {"expectedCheckoutId", R"("c")"}, {"offset", "0"}}},
      {"SearchWorkspaceFilesRequest", &read_text<SearchWorkspaceFilesRequest>, {{"query", R"("q")"}}},
      {"SearchWorkspaceContentRequest", &read_text<SearchWorkspaceContentRequest>, {{"query", R"("q")"}}},
      {"WriteWorkspaceFileRequest",
       &read_text<WriteWorkspaceFileRequest>,
       {{"expectedCheckoutId", R"("c")"},
        {"path", R"("a")"},
        {"text", R"("t")"},
        {"expectedContentHash", R"("h")"},
        {"encoding", R"("utf8")"},
        {"lineEnding", R"("lf")"}}},
      {"MoveWorkspaceEntryRequest",
       &read_text<MoveWorkspaceEntryRequest>,
       {{"operationId", R"("o")"},
        {"expectedCheckoutId", R"("c")"},
        {"sourcePath", R"("a")"},
        {"destinationPath", R"("b")"},
        {"expectedSourceRevision", R"("r")"},
        {"expectedKind", R"("file")"}}},
      {"DeleteWorkspaceEntryRequest",
       &read_text<DeleteWorkspaceEntryRequest>,
       {{"operationId", R"("o")"},
        {"expectedCheckoutId", R"("c")"},
        {"path", R"("a")"},
        {"expectedSourceRevision", R"("r")"},
        {"expectedKind", R"("directory")"},
        {"recursive", "true"}}},
  };
  for (const auto& r : records) {
    for (std::size_t missing = 0; missing <= r.required.size(); ++missing) {
      std::string given;
      for (std::size_t i = missing; i-- > 0;)
        given += (given.empty() ? "" : ",") + json::write(r.required[i].first) + ":" + r.required[i].second;
      const auto expected = missing < r.required.size()
                                ? "err: missing field `" + r.required[missing].first + "`"
                                : std::string("err: invalid type: integer `5`, expected a string");
      EXPECT_EQ(r.read(R"({"chatId":5)" + std::string(given.empty() ? "" : ",") + given + "}"), expected)
          << r.record << " with " << given;
      if (missing == r.required.size())
        EXPECT_EQ(r.read("{" + given + "}").substr(0, 1), "{") << r.record << " with " << given;
    }
    EXPECT_EQ(r.read("{}"), "err: missing field `" + r.required.front().first + "`") << r.record;
  }
}

// Sizes read as the table types them.
TEST(WorkspaceFileParams, OffsetsAndLimitsNameTheirTypes) {
  EXPECT_EQ(read_text<ReadWorkspaceImageRequest>(R"({"path":"a","expectedCheckoutId":"c","offset":-1})"),
            "err: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(read_text<SearchWorkspaceFilesRequest>(R"({"query":"q","limit":70000})"),
            "err: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read_text<SearchWorkspaceContentRequest>(R"({"query":"q","perFileLimit":-2})"),
            "err: invalid value: integer `-2`, expected u16");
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
