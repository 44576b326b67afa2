// Chat, device and project references resolved against scripted snapshots.
#include <tuple>

#include <gtest/gtest.h>

#include "mcp/link/references.hpp"
#include "read_tools_fixture.hpp"

namespace tessarin::mcp {
namespace {

using test_support::ReadTools;

// Runs the chat, device and project resolvers against scripted engine snapshots and turns each
// result into one string, so that a single table can hold both successes and failures. A test
// scripts the snapshots first, then passes references to the helpers, which block until the
// resolver finishes. The tables pin which kind of match wins when several apply, and the recorded
// engine calls show which reads are skipped.
struct References : ReadTools {
  std::unique_ptr<McpTools> t = tools();

  // Gives the id of the chat found, or the full error chain after "error: ", so a case can pin the
  // exact wording that the agent reads.
  std::string chat(std::string_view reference) {
    auto row = rt::block_on(runtime, resolve_chat(*t->link, reference));
    return row ? row->id : "error: " + row.error().chain_text();
  }
  std::string device(std::optional<std::string_view> reference) {
    auto id = rt::block_on(runtime, resolve_device(*t->link, reference));
    return id ? *id : "error: " + id.error().chain_text();
  }
  // Writes the result as space@device, with a dash when no project was asked for: "-@d1" is device
  // d1 without a space, "s-web@d2" is a space on d2.
  std::string project(std::optional<std::string_view> project, std::optional<std::string_view> device = std::nullopt) {
    auto found = rt::block_on(runtime, resolve_project(*t->link, project, device));
    if (!found) return "error: " + found.error().chain_text();
    return (found->space ? found->space->id : "-") + "@" + found->device_id;
  }
};

// The rows collide on purpose: two ids begin with abc while another match for abc is a title, two
// titles differ only in case, one title has spaces around it, and zed is archived and has no
// title.
constexpr std::string_view chats = R"([
  {"id":"abc11111-one","deviceId":"d1","title":"Alpha","archived":false,"createdAt":"2025-01-01T00:00:00Z"},
  {"id":"abc22222-two","deviceId":"d1","title":"abc","archived":false,"createdAt":"2025-01-01T00:00:00Z"},
  {"id":"abd33333-three","deviceId":"d1","title":"  Release plan  ","archived":false,"createdAt":"2025-01-01T00:00:00Z"},
  {"id":"n1aaaaaa-notes","deviceId":"d1","title":"Notes","archived":false,"createdAt":"2025-01-01T00:00:00Z"},
  {"id":"n2bbbbbb-notes","deviceId":"d1","title":"notes","archived":false,"createdAt":"2025-01-01T00:00:00Z"},
  {"id":"zed","deviceId":"d1","archived":true,"createdAt":"2025-01-01T00:00:00Z"}
])";

TEST_F(References, ChatsByIdPrefixAndTitle) {
  snapshot("WatchChats", chats);
  // An id prefix may be a single byte and is case sensitive, while titles ignore case and outer
  // spaces. So "ABC1" finds nothing though "abc1" does, and "ALPHA" finds Alpha. An ambiguous
  // prefix is an error only when no title settles it: "abc" has one, "ab" has none. Errors show
  // the trimmed reference and ids cut to eight characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc11111-one", "abc11111-one"},
      {"  abc11111-one\t", "abc11111-one"},
      {"z", "zed"},
      {"abc1", "abc11111-one"},
      {"ABC1", R"(error: no chat matches "ABC1" (id, id prefix, or exact title); try list_chats)"},
      {"abc", "abc22222-two"},  // two ids begin with it, one title is it
      {"ab", R"(error: 3 chats start with "ab"; be more specific: abc11111, abc22222, abd33333)"},
      {"release plan", "abd33333-three"},
      {"ALPHA", "abc11111-one"},
      {"NOTES", R"(error: 2 chats are titled "NOTES"; use an id: n1aaaaaa, n2bbbbbb)"},
      {"nothing\n", R"(error: no chat matches "nothing" (id, id prefix, or exact title); try list_chats)"},
      {"q\"x", R"(error: no chat matches "q\"x" (id, id prefix, or exact title); try list_chats)"},
  };
  for (const auto& [reference, expect] : cases) EXPECT_EQ(chat(reference), expect) << reference;
}

TEST_F(References, BlankChatReferenceReadsNothing) {
  EXPECT_EQ(chat(""), "error: chat is required");
  EXPECT_EQ(chat(" \t\xe3\x80\x80"), "error: chat is required");  // ideographic space too
  // A blank reference is turned down before the snapshot is asked for.
  EXPECT_TRUE(engine.calls().empty());
}

TEST_F(References, ChatSnapshotFailuresPassThrough) {
  // The row lacks required members, so the read fails even though its id equals the reference.
  // Just the start of the message is compared, as the rest is the decoder's own detail.
  snapshot("WatchChats", R"([{"id":"a"}])");
  EXPECT_TRUE(chat("a").starts_with("error: WatchChats: unexpected shape: ")) << chat("a");
}

// Names and ids overlap across rows: abce is one device's name and the start of another's id, and
// twin-1 is one device's id and the name of the device whose id is box.
constexpr std::string_view devices = R"([
  {"id":"abcd1234-mac","name":"MacBook","platform":"macos","lastSeenAt":null,"createdAt":null},
  {"id":"abce9999-box","name":"box","platform":"linux","lastSeenAt":null,"createdAt":null},
  {"id":"ffff0000-pi","name":"abce","platform":"linux","lastSeenAt":null,"createdAt":null},
  {"id":"twin-1","name":"Twin","platform":"linux","lastSeenAt":null,"createdAt":null},
  {"id":"twin-2","name":"twin","platform":"linux","lastSeenAt":null,"createdAt":null},
  {"id":"box","name":"twin-1","platform":"linux","lastSeenAt":null,"createdAt":null}
])";

TEST_F(References, DevicesByIdNameAndPrefix) {
  snapshot("WatchDevices", devices);
  const std::string known =
      "known: MacBook (abcd1234-mac), box (abce9999-box), abce (ffff0000-pi), Twin (twin-1), twin (twin-2), "
      "twin-1 (box)";
  // The order is exact id, then name, then id prefix of at least four bytes; names and prefixes
  // ignore case. Two matches at the deciding step are an error that lists full ids, since
  // shortened ones could look alike.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abcd1234-mac", "abcd1234-mac"},
      {"MACBOOK", "abcd1234-mac"},
      {" macbook ", "abcd1234-mac"},
      {"ABCD", "abcd1234-mac"},                 // 4-byte prefix, case ignored
      {"abc", "error: no device matches \"abc\"; " + known},  // too short for a prefix
      {"abce", "ffff0000-pi"},                  // a name wins over an id prefix
      {"box", "box"},                           // an exact id wins over a name
      {"twin-1", "twin-1"},                     // exact id before the device named twin-1
      {"TWIN", R"(error: 2 devices are named "TWIN"; use an id: twin-1, twin-2)"},
      {"twin-", R"(error: 2 device ids start with "twin-"; use more of the id: twin-1, twin-2)"},
      {"nowhere", "error: no device matches \"nowhere\"; " + known},
  };
  for (const auto& [reference, expect] : cases) EXPECT_EQ(device(reference), expect) << reference;
}

TEST_F(References, DeviceWithMultiByteIdsAndAnEmptySnapshot) {
  snapshot("WatchDevices", R"([{"id":"ab\u00e9xyz","name":"n","platform":"p","lastSeenAt":null,"createdAt":null}])");
  // The reference is three characters but four bytes, which is enough for a prefix because the
  // minimum counts bytes.
  EXPECT_EQ(device("ab\xc3\xa9"), "ab\xc3\xa9xyz");
  // A cut byte shows as the replacement character, keeping the text UTF-8.
  EXPECT_EQ(device("ab\xc3"), "error: no device matches \"ab\xef\xbf\xbd\"; known: n (ab\xc3\xa9xyz)");
  snapshot("WatchDevices", "[]");
  EXPECT_EQ(device("anything"), R"(error: no device matches "anything"; known: )");
}

TEST_F(References, AbsentOrBlankDeviceIsThisEngine) {
  reply("LocalDevice", R"({"deviceId":"here"})");
  EXPECT_EQ(device(std::nullopt), "here");
  EXPECT_EQ(device("  "), "here");
  // LocalDevice is asked once per call, so the answer is not kept between calls, and the device
  // list is not read at all.
  EXPECT_EQ(engine.methods(), (std::vector<std::string>{"LocalDevice", "LocalDevice"}));
}

// The name App competes with the path /work/app, and two paths on different devices end in web,
// one of them with a trailing slash.
constexpr std::string_view spaces = R"([
  {"id":"s-app","deviceId":"d1","path":"/work/app","name":"Main","gitDetected":true,"createdAt":"2025-01-01T00:00:00Z"},
  {"id":"s-named","deviceId":"d1","path":"/srv/other","name":"App","gitDetected":false,"createdAt":"2025-01-01T00:00:00Z"},
  {"id":"s-web","deviceId":"d2","path":"/work/web/","gitDetected":false,"createdAt":"2025-01-01T00:00:00Z"},
  {"id":"s-web2","deviceId":"d1","path":"/home/web","gitDetected":false,"createdAt":"2025-01-01T00:00:00Z"}
])";

TEST_F(References, ProjectsByIdPathNameAndContainment) {
  snapshot("WatchSpaces", spaces);
  snapshot("WatchDevices", R"([
    {"id":"d1","name":"one","platform":"linux","lastSeenAt":null,"createdAt":null},
    {"id":"d2","name":"two","platform":"linux","lastSeenAt":null,"createdAt":null}])");
  reply("LocalDevice", R"({"deviceId":"d1"})");
  const std::string all_four =
      "/work/app (id s-app, device d1), /srv/other (id s-named, device d1), /work/web/ (id s-web, device d2), "
      "/home/web (id s-web2, device d1)";
  // An id is tried first, then path, name and containment, and the first group with a match
  // decides. A given device narrows the path, name and containment groups: "web" fits two
  // projects, but only s-web2 on device one. An exact id is found regardless of device, so "s-web"
  // with "one" gets an error naming both devices. "//" is left empty once its slashes are trimmed
  // and so fits all four. An unknown device fails before the project is looked at.
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>> cases = {
      {std::nullopt, std::nullopt, "-@d1"},
      {std::nullopt, "two", "-@d2"},
      {std::nullopt, " ", "-@d1"},
      {"s-web", std::nullopt, "s-web@d2"},
      {"/work/app/", std::nullopt, "s-app@d1"},  // path group
      {"app", std::nullopt, "s-named@d1"},       // name group before containment
      {"/work/web", std::nullopt, "s-web@d2"},
      {"web", std::nullopt,
       R"(error: 2 projects match "web"; use an id: /work/web/ (id s-web, device d2), /home/web (id s-web2, device d1))"},
      {"web", "one", "s-web2@d1"},
      {"//", std::nullopt, "error: 4 projects match \"//\"; use an id: " + all_four},
      {"s-web", "one", "error: project s-web belongs to device d2, not device d1"},
      {"/work/web", "one", R"(error: no project matches "/work/web" (id, path, or name); try list_projects)"},
      {"  ", std::nullopt, "error: project is required"},
      {"x", "nowhere", R"(error: no device matches "nowhere"; known: one (d1), two (d2))"},
  };
  for (const auto& [p, d, expect] : cases)
    EXPECT_EQ(project(p, d), expect) << p.value_or("<none>") << " / " << d.value_or("<none>");
}

TEST_F(References, OneSpaceTakesAReferenceOfSlashes) {
  snapshot("WatchSpaces", R"([{"id":"s","deviceId":"d","path":"/a","gitDetected":false,"createdAt":"2025-01-01T00:00:00Z"}])");
  // The slash fits any path, as "//" does among four projects, but with a single space there is
  // nothing ambiguous and it resolves.
  EXPECT_EQ(project("/"), "s@d");
}

TEST_F(References, NoProjectReadsNoSpaces) {
  reply("LocalDevice", R"({"deviceId":"d1"})");
  EXPECT_EQ(project(std::nullopt), "-@d1");
  // Without a project reference the space list is not needed; this list of methods would show
  // WatchSpaces if it were read.
  EXPECT_EQ(engine.methods(), std::vector<std::string>{"LocalDevice"});
}

}  // namespace
}  // namespace tessarin::mcp
