// What an empty file search offers of a chat: the paths of its file tools,
// newest first and each once, then its checkout's changed files.
#include <gtest/gtest.h>

#include "engine/diffs/recent_files.hpp"

namespace tessarin::engine::diffs {
namespace {

// The counter is static, so each tool part built in this process gets its own id: "t1", "t2" and
// so on.
doc::MessagePart tool(doc::ToolCall call) {
  static int next = 0;
  return doc::part::Tool{.id = "t" + std::to_string(++next), .call = std::move(call)};
}
doc::SessionMessageEntry message(std::vector<doc::MessagePart> parts) {
  doc::SessionMessageEntry m;
  m.id = "m";
  m.parts = std::move(parts);
  return m;
}
// Only the paths are filled in; they stay relative to `cwd`, which the expected lists below join
// on in front.
PublishedDiff changed(std::string checkout, std::string cwd, std::vector<std::string> paths) {
  PublishedDiff d{.checkout_id = std::move(checkout), .cwd = std::move(cwd)};
  for (auto& p : paths) d.diff.files.push_back(api::DiffFile{.path = std::move(p)});
  return d;
}
registry::Chat row(std::optional<std::string> checkout, std::optional<std::string> cwd) {
  registry::Chat chat;
  chat.id = "c1";
  chat.checkout_id = std::move(checkout);
  chat.cwd = std::move(cwd);
  return chat;
}

using doc::tool::ApplyPatch;
using doc::tool::EditFile;
using doc::tool::Exec;
using doc::tool::ReadFile;
using doc::tool::Search;
using doc::tool::WriteFile;
using Paths = std::vector<std::string>;

TEST(RecentChatFiles, NewestFirstEachOnceThenTheCheckoutsChangedFiles) {
  // Oldest first, as the transcript holds them.
  const std::vector<doc::SessionMessageEntry> messages = {
      message({tool(ReadFile{"a.txt"}), tool(EditFile{"b.txt"})}),
      message({doc::part::Text{"x", "reading"}, tool(ReadFile{"a.txt"}), tool(Search{"needle", "src"}),
               tool(Exec{"ls"}), tool(ApplyPatch{})}),
      message({tool(ReadFile{"a.txt"}), tool(WriteFile{"  "})}),
  };
  // co-2 stands first and its folder is also the first case's `cwd`, so that case fails if a
  // folder match is taken before the checkout id.
  const std::vector<PublishedDiff> diffs = {changed("co-2", "/w", {"w.txt"}),
                                            changed("co-1", "/repo", {"new.txt", "lib/old.rs"})};
  struct Case {
    const char* name;
    std::optional<registry::Chat> row;
    Paths paths;
  };
  // co-9 matches no entry, so "/w" picks co-2; "/elsewhere" matches neither folder and adds
  // nothing.
  const Case cases[] = {
      {"the row's checkout", row("co-1", "/w"), {"a.txt", "src", "b.txt", "/repo/new.txt", "/repo/lib/old.rs"}},
      {"its folder when the checkout is not listed", row("co-9", "/w"), {"a.txt", "src", "b.txt", "/w/w.txt"}},
      {"no checkout of its own", row(std::nullopt, "/elsewhere"), {"a.txt", "src", "b.txt"}},
      {"no row", std::nullopt, {"a.txt", "src", "b.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_chat_files(messages, c.row, diffs), c.paths) << c.name;
}

TEST(RecentChatFiles, AtMostThirtyTwoTheNewestKept) {
  std::vector<doc::SessionMessageEntry> messages;
  for (int i = 0; i < 40; ++i) messages.push_back(message({tool(ReadFile{"f" + std::to_string(i)})}));
  // The tool paths alone fill the list, so the changed file "x" finds no room.
  const auto paths = recent_chat_files(messages, row("co-1", std::nullopt), {changed("co-1", "/repo", {"x"})});
  // Stops here on a wrong size, since front() and back() need a list that is not empty.
  ASSERT_EQ(paths.size(), recent_files_cap);
  EXPECT_EQ(paths.front(), "f39");
  // f39 down to f8 is 32 paths; f0 to f7 are dropped.
  EXPECT_EQ(paths.back(), "f8");
}

}  // namespace
}  // namespace tessarin::engine::diffs
