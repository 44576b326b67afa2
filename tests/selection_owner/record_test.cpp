// Record files: their names, their exact bytes, the exclusive write, the
// checks of the read-back and the removal that touches only this owner's
// record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "selection-owner/record.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::selection_owner {
namespace {

constexpr std::string_view nonce = "AbCdEfGh12345678";

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RecordNames, SanitizeTheDisplayAndRequireAValidNonce) {
  const std::pair<std::string_view, std::string_view> displays[] = {
      {":0.0", "_0"}, {":0", "_0"},       {":1.2", "_1_2"},          {"host:10.0", "host_10"},
      {"", ""},       {".0", ""},         {":0.0.0", "_0_0"},        {"a-b_c", "a-b_c"},
      {"é:1", "__1"}, {"/tmp/x:3", "_tmp_x_3"}, {"日本", "__"},
  };
  for (auto [display, sanitized] : displays) EXPECT_EQ(sanitize_display(display), sanitized) << display;

  EXPECT_EQ(record_file_name(":0", nonce).value(), "owner-_0-AbCdEfGh12345678.json");
  for (std::string_view bad : {"short7c", "has-dash1", "under_sco", "", "with space", "AbCdEfGh1234567\xc3\xa9"}) {
    auto name = record_file_name(":0", bad);
    ASSERT_FALSE(name.has_value()) << bad;
    EXPECT_EQ(name.error().message(), "the record nonce is not valid");
  }
  EXPECT_FALSE(record_file_name(":0", std::string(65, 'a')).has_value());
  EXPECT_TRUE(record_file_name(":0", std::string(64, 'a')).has_value());
  EXPECT_TRUE(record_file_name(":0", std::string(8, 'Z')).has_value());
}

TEST(RecordFiles, OwnerAndFailureRecordsHaveTheirExactBytes) {
  test::TempDir tmp;
  const StateDir dir{tmp / "home" / "clipboard", ::getuid()};
  ASSERT_TRUE(write_owner_record(dir, ":0", nonce, 4242, 18446744073709551615ull, 0x200001).has_value());
  const auto name = dir.path / "owner-_0-AbCdEfGh12345678.json";
  EXPECT_EQ(test::read_file(name),
            R"({"display":"_0","nonce":"AbCdEfGh12345678","pid":4242,"start_ticks":18446744073709551615,)"
            R"("window":2097153})");
  EXPECT_EQ(mode_of(name), 0600u);
  EXPECT_EQ(mode_of(dir.path), 0700u);
  EXPECT_EQ(mode_of(tmp / "home"), 0700u);

  auto back = open_private_state_dir(dir);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  auto record = read_owner_record(back->get(), "owner-_0-AbCdEfGh12345678.json", ::getuid());
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->display, "_0");
  EXPECT_EQ(record->pid, 4242u);
  EXPECT_EQ(record->start_ticks, 18446744073709551615ull);
  EXPECT_EQ(record->window, 0x200001u);

  write_failure_record(dir, std::string(":1.0"), std::string(nonce), "connect: \"quoted\" text");
  EXPECT_EQ(test::read_file(dir.path / "owner-_1-AbCdEfGh12345678.json"),
            R"({"error":"connect: \"quoted\" text","nonce":"AbCdEfGh12345678"})");
}

TEST(RecordFiles, NeverOverwriteAndLeaveNoTemporary) {
  test::TempDir tmp;
  const StateDir dir{tmp / "clipboard", ::getuid()};
  ASSERT_TRUE(ensure_private_state_dir(dir).has_value());
  ASSERT_TRUE(write_record_atomically(dir, "owner-a-AbCdEfGh12345678.json", "first").has_value());
  auto again = write_record_atomically(dir, "owner-a-AbCdEfGh12345678.json", "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), std::errc::file_exists);
  EXPECT_EQ(test::read_file(dir.path / "owner-a-AbCdEfGh12345678.json"), "first");
  EXPECT_FALSE(std::filesystem::exists(dir.path / ".owner-a-AbCdEfGh12345678.json.tmp"));

  // A failure record neither replaces an existing record nor complains.
  write_failure_record(dir, std::string("a"), std::string(nonce), "late");
  EXPECT_EQ(test::read_file(dir.path / "owner-a-AbCdEfGh12345678.json"), "first");

  // A temporary left by a crash blocks that name only, and stays.
  put(dir.path / ".owner-b-AbCdEfGh12345678.json.tmp", "crashed");
  auto blocked = write_record_atomically(dir, "owner-b-AbCdEfGh12345678.json", "new");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code(), std::errc::file_exists);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "owner-b-AbCdEfGh12345678.json"));
  EXPECT_EQ(test::read_file(dir.path / ".owner-b-AbCdEfGh12345678.json.tmp"), "crashed");
  EXPECT_TRUE(write_record_atomically(dir, "owner-c-AbCdEfGh12345678.json", "other").has_value());
}

TEST(RecordFiles, FailureRecordNeedsFolderDisplayAndNonce) {
  test::TempDir tmp;
  const StateDir dir{tmp / "clipboard", ::getuid()};
  write_failure_record(std::nullopt, std::string(":0"), std::string(nonce), "x");
  write_failure_record(dir, std::nullopt, std::string(nonce), "x");
  write_failure_record(dir, std::string(":0"), std::nullopt, "x");
  write_failure_record(dir, std::string(":0"), std::string("bad-nonce"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir.path));
}

TEST(StateFolder, RefusesAFolderThatIsNotPrivate) {
  test::TempDir tmp;
  const StateDir open_dir{tmp / "clipboard", ::getuid()};
  ASSERT_EQ(::mkdir(open_dir.path.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(open_dir.path.c_str(), 0750), 0);
  auto ensured = ensure_private_state_dir(open_dir);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().message(), "the clipboard state directory is not private to this user");
  EXPECT_FALSE(open_private_state_dir(open_dir).has_value());

  // Owned by someone else (the tests may run as root, which can hand it over).
  const StateDir foreign{tmp / "foreign", ::getuid() + 1};
  ASSERT_EQ(::mkdir(foreign.path.c_str(), 0700), 0);
  EXPECT_EQ(ensure_private_state_dir(foreign).error().message(), std::string(not_private_text));

  // A link in place of the folder passes the followed check but not the open.
  const StateDir real{tmp / "real", ::getuid()};
  ASSERT_TRUE(ensure_private_state_dir(real).has_value());
  std::filesystem::create_directory_symlink(real.path, tmp / "link");
  const StateDir linked{tmp / "link", ::getuid()};
  EXPECT_TRUE(ensure_private_state_dir(linked).has_value());
  auto opened = open_private_state_dir(linked);
  ASSERT_FALSE(opened.has_value());
  // O_DIRECTORY with O_NOFOLLOW names the link as "not a directory".
  EXPECT_TRUE(opened.error().code() == std::errc::not_a_directory ||
              opened.error().code() == std::errc::too_many_symbolic_link_levels)
      << opened.error().message();

  const StateDir file{tmp / "file", ::getuid()};
  put(file.path, "x");
  EXPECT_FALSE(ensure_private_state_dir(file).has_value());
}

// What the clean-up must leave alone, and what it removes.
TEST(RecordRemoval, RemovesOnlyARecordHoldingThisNonce) {
  test::TempDir tmp;
  const StateDir dir{tmp / "clipboard", ::getuid()};
  ASSERT_TRUE(write_owner_record(dir, ":5", nonce, 1, 2, 3).has_value());
  const auto own = dir.path / "owner-_5-AbCdEfGh12345678.json";
  remove_own_record(dir, ":5", nonce);
  EXPECT_FALSE(std::filesystem::exists(own));
  remove_own_record(dir, ":5", nonce);  // already gone: nothing to do

  const std::string name = "owner-_6-AbCdEfGh12345678.json";
  const auto path = dir.path / name;
  const std::string other_nonce =
      R"({"display":"_6","nonce":"ZZZZZZZZ12345678","pid":1,"start_ticks":2,"window":3})";
  const std::string padded = R"({"display":"_6","nonce":"AbCdEfGh12345678","pid":1,"start_ticks":2,"window":3})" +
                             std::string(16'384, ' ');
  struct Kept {
    const char* what;
    std::function<void()> make;
  };
  const Kept kept[] = {
      {"another nonce", [&] { put(path, other_nonce); }},
      {"grown past the limit", [&] { put(path, padded); }},
      {"a symbolic link", [&] {
         put(tmp / "target.json", R"({"display":"_6","nonce":"AbCdEfGh12345678","pid":1,"start_ticks":2,"window":3})");
         std::filesystem::create_symlink(tmp / "target.json", path);
       }},
      {"another owner", [&] {
         put(path, R"({"display":"_6","nonce":"AbCdEfGh12345678","pid":1,"start_ticks":2,"window":3})");
         if (::getuid() == 0) ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
       }},
      {"not a record", [&] { put(path, "{\"nonce\":\"AbCdEfGh12345678\"}"); }},
  };
  for (const auto& c : kept) {
    if (std::string_view(c.what) == "another owner" && ::getuid() != 0) continue;
    c.make();
    remove_own_record(dir, ":6", nonce);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << c.what;
    std::filesystem::remove(path);
  }
}

TEST(RecordReadBack, GivesEachRefusalItsText) {
  test::TempDir tmp;
  const StateDir dir{tmp / "clipboard", ::getuid()};
  ASSERT_TRUE(ensure_private_state_dir(dir).has_value());
  auto fd = open_private_state_dir(dir);
  ASSERT_TRUE(fd.has_value());
  const std::string good = R"({"display":"_6","nonce":"n","pid":1,"start_ticks":2,"window":3})";

  put(dir.path / "exact", good + std::string(16'384 - good.size(), ' '));
  EXPECT_TRUE(read_owner_record(fd->get(), "exact", ::getuid()).has_value());
  put(dir.path / "over", good + std::string(16'385 - good.size(), ' '));
  EXPECT_EQ(read_owner_record(fd->get(), "over", ::getuid()).error().message(),
            "the clipboard owner record exceeds the size limit");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_owner_record(fd->get(), "fifo", ::getuid()).error().message(),
            "the clipboard owner record is not a regular file owned by this user");
  put(dir.path / "mine", good);
  EXPECT_EQ(read_owner_record(fd->get(), "mine", ::getuid() + 1).error().message(),
            "the clipboard owner record is not a regular file owned by this user");

  const std::pair<const char*, std::string> refused[] = {
      {"pid too large", R"({"display":"_6","nonce":"n","pid":4294967296,"start_ticks":2,"window":3})"},
      {"negative window", R"({"display":"_6","nonce":"n","pid":1,"start_ticks":2,"window":-3})"},
      {"missing nonce", R"({"display":"_6","pid":1,"start_ticks":2,"window":3})"},
      {"trailing text", good + " x"},
      {"an array", "[1]"},
  };
  for (const auto& [what, text] : refused) {
    put(dir.path / "bad", text);
    EXPECT_FALSE(read_owner_record(fd->get(), "bad", ::getuid()).has_value()) << what;
  }
  put(dir.path / "extra", R"({"display":"_6","nonce":"n","pid":4294967295,"start_ticks":2,"window":3,"more":[]})");
  EXPECT_EQ(read_owner_record(fd->get(), "extra", ::getuid()).value().pid, 4294967295u);
}

}  // namespace
}  // namespace tessarin::selection_owner
