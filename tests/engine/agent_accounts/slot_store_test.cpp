// The slot store against a real folder: ids, the createdAt order, what a
// listing leaves out, folder and file modes, and the safe write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/bytes/sha256.hpp"
#include "base/json/parse.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "support/agent_credentials.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

Slot make_slot(HarnessKind harness, std::string key, std::int64_t saved_at,
               std::optional<std::int64_t> created_at = std::nullopt) {
  return Slot{.id = slot_id(harness, key),
              .harness = harness,
              .account_key = key,
              .profile = {.email = key + "@example.com"},
              .credentials = *json::parse(R"({"token":"t"})"),
              .saved_at = saved_at,
              .created_at = created_at};
}

std::vector<std::string> keys_of(const std::vector<Slot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(s.account_key);
  return out;
}

struct SlotStoreTest : ::testing::Test {
  test::TempDir data;
  std::filesystem::path codex_dir() const { return data.path() / "agent-accounts" / "codex"; }
  void put(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

TEST(SlotIdTest, IsTheDigestOfHarnessAndKey) {
  struct Case {
    HarnessKind harness;
    std::string key;
    std::string text;
  };
  for (const Case& c : {Case{HarnessKind::Codex, "K", "codex:K"}, Case{HarnessKind::Pi, "K", "pi:K"},
                        Case{HarnessKind::ClaudeCode, "a@b", "claude-code:a@b"}}) {
    EXPECT_EQ(slot_id(c.harness, c.key), bytes::sha256_hex(c.text).substr(0, 16)) << c.text;
    EXPECT_TRUE(well_formed_slot_id(slot_id(c.harness, c.key)));
  }
  EXPECT_NE(slot_id(HarnessKind::Codex, "K"), slot_id(HarnessKind::Pi, "K"));
  EXPECT_EQ(short_hash("sk-secret"), bytes::sha256_hex("sk-secret").substr(0, 12));
  for (std::string_view bad : {"", "0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "0123456789abcdeg"})
    EXPECT_FALSE(well_formed_slot_id(bad)) << bad;
}

TEST_F(SlotStoreTest, FirstListingMakesPrivateFoldersAndIsEmpty) {
  std::filesystem::create_directories(data.path() / "agent-accounts");
  ::chmod((data.path() / "agent-accounts").c_str(), 0755);
  EXPECT_TRUE(list_slots(data.path(), HarnessKind::Codex).empty());
  EXPECT_EQ(test::file_mode(data.path() / "agent-accounts"), 0700);
  EXPECT_EQ(test::file_mode(codex_dir()), 0700);
}

TEST_F(SlotStoreTest, AFileWhereTheFolderBelongsFailsTheSave) {
  put(data.path() / "agent-accounts" / "codex", "not a folder");
  auto saved = save_slot(data.path(), make_slot(HarnessKind::Codex, "a", 1));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("io: ")) << saved.error().message();
  EXPECT_TRUE(list_slots(data.path(), HarnessKind::Codex).empty());
}

TEST_F(SlotStoreTest, CreatedAtOrdersNewSlotsLastAndIsKept) {
  ASSERT_TRUE(save_slot(data.path(), make_slot(HarnessKind::Codex, "a", 100, 100)));
  ASSERT_TRUE(save_slot(data.path(), make_slot(HarnessKind::Codex, "b", 250, 250)));
  // The clock went back: the new slot still sorts last.
  ASSERT_TRUE(save_slot(data.path(), make_slot(HarnessKind::Codex, "c", 200)));
  auto slots = list_slots(data.path(), HarnessKind::Codex);
  EXPECT_EQ(keys_of(slots), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(slots[2].created_at, 251);

  // A save of the same account keeps its createdAt.
  ASSERT_TRUE(save_slot(data.path(), make_slot(HarnessKind::Codex, "a", 900)));
  auto a = read_slot(data.path(), HarnessKind::Codex, slot_id(HarnessKind::Codex, "a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->created_at, 100);
  EXPECT_EQ(a->saved_at, 900);
  EXPECT_EQ(test::file_mode(codex_dir() / (a->id + ".json")), 0600);
}

// A placed slot follows the rules of a saved one and is read at once, its
// flush still to come.
TEST_F(SlotStoreTest, APlacedSlotIsReadBeforeItsFlush) {
  ASSERT_TRUE(save_slot(data.path(), make_slot(HarnessKind::Codex, "a", 100, 100)));
  auto placed = place_slot(data.path(), make_slot(HarnessKind::Codex, "a", 900));
  ASSERT_TRUE(placed) << placed.error().message();
  auto a = read_slot(data.path(), HarnessKind::Codex, slot_id(HarnessKind::Codex, "a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->created_at, 100);
  EXPECT_EQ(a->saved_at, 900);
  EXPECT_EQ(test::file_mode(codex_dir() / (a->id + ".json")), 0600);
  EXPECT_TRUE(placed->flush());
  auto fresh = place_slot(data.path(), make_slot(HarnessKind::Codex, "b", 50));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->flush());
  EXPECT_EQ(keys_of(list_slots(data.path(), HarnessKind::Codex)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SlotStoreTest, AnOldFileWithoutCreatedAtKeepsItsSavedAt) {
  const auto id = slot_id(HarnessKind::Codex, "old");
  put(codex_dir() / (id + ".json"),
      R"({"id":")" + id +
          R"(","harness":"codex","accountKey":"old","profile":{"email":"e","authKind":"oauth"},"credentials":{},"savedAt":42,"claudeConfig":null})");
  ASSERT_TRUE(save_slot(data.path(), make_slot(HarnessKind::Codex, "old", 500)));
  auto text = test::read_file(codex_dir() / (id + ".json"));
  EXPECT_NE(text.find("\"createdAt\": 42"), std::string::npos) << text;
  EXPECT_EQ(text.find("claudeConfig"), std::string::npos) << text;
  EXPECT_EQ(text.find("storeKey"), std::string::npos) << text;
}

TEST_F(SlotStoreTest, ListingSkipsWhatIsNotASlot) {
  ASSERT_TRUE(save_slot(data.path(), make_slot(HarnessKind::Codex, "kept", 5, 7)));
  const auto good = test::read_file(codex_dir() / (slot_id(HarnessKind::Codex, "kept") + ".json"));
  put(codex_dir() / "x.json.tmp", good);
  put(codex_dir() / "x.txt", good);
  put(codex_dir() / ".json", good);
  put(codex_dir() / "broken.json", "{");
  std::string other_harness = good;
  other_harness.replace(other_harness.find("\"codex\""), 7, "\"nobody\"");
  put(codex_dir() / "nobody.json", other_harness);
  std::string extra = good;
  extra.insert(1, "\"unknownKey\": 1,");
  extra.replace(extra.find("\"kept\""), 6, "\"extra\"");
  put(codex_dir() / "extra.json", extra);
  // "extra" keeps kept's id and times: the two tie, so compare as a set.
  auto keys = keys_of(list_slots(data.path(), HarnessKind::Codex));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"extra", "kept"}));
}

TEST_F(SlotStoreTest, EqualSortTimesListInIdOrder) {
  std::vector<Slot> saved;
  for (std::string key : {"p", "q", "r", "s"}) {
    saved.push_back(make_slot(HarnessKind::Grok, key, 10, 10));
    ASSERT_TRUE(save_slot(data.path(), saved.back()));
  }
  std::sort(saved.begin(), saved.end(), [](const Slot& a, const Slot& b) { return a.id < b.id; });
  EXPECT_EQ(keys_of(list_slots(data.path(), HarnessKind::Grok)), keys_of(saved));
}

TEST_F(SlotStoreTest, SafeWriteModesAndTemporaryFiles) {
  const auto folder = data.path() / "live";
  std::filesystem::create_directories(folder);
  const auto target = folder / "auth.json";
  ASSERT_TRUE(write_atomic(target, "one", false));
  EXPECT_EQ(test::file_mode(target), 0644);
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(write_atomic(target, "two", false));
  EXPECT_EQ(test::file_mode(target), 0640);
  ASSERT_TRUE(write_atomic(target, "three", true));
  EXPECT_EQ(test::file_mode(target), 0600);
  EXPECT_EQ(test::read_file(target), "three");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

  // A failed write (the target is a folder) leaves no temporary file.
  std::filesystem::create_directories(folder / "taken.json" / "inner");
  EXPECT_FALSE(write_atomic(folder / "taken.json", "x", true));
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "auth.json" || name == "taken.json") << name;
  }
  EXPECT_FALSE(write_atomic(data.path() / "missing" / "f.json", "x", true));
}

TEST(ClaudeRefreshIdentityTest, NeedsTokenAndWholeExpiry) {
  struct Case {
    std::string doc;
    bool found;
  };
  const Case cases[] = {
      {R"({"claudeAiOauth":{"refreshToken":"r","expiresAt":5}})", true},
      {R"({"claudeAiOauth":{"refreshToken":"","expiresAt":5}})", false},
      {R"({"claudeAiOauth":{"refreshToken":"r","expiresAt":0}})", false},
      {R"({"claudeAiOauth":{"refreshToken":"r","expiresAt":-3}})", false},
      {R"({"claudeAiOauth":{"refreshToken":"r","expiresAt":1.5}})", false},
      {R"({"claudeAiOauth":{"refreshToken":"r","expiresAt":9223372036854775808}})", false},
      {R"({"claudeAiOauth":{"refreshToken":"r","expiresAt":9223372036854775807}})", true},
      {R"({"other":{}})", false},
  };
  for (const auto& c : cases) {
    auto got = claude_refresh_identity(*json::parse(c.doc));
    EXPECT_EQ(got.has_value(), c.found) << c.doc;
    if (got) {
      EXPECT_EQ(got->first, "r");
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
