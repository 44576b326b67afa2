// The launch contract, run through the built program as the launcher runs
// it: exit codes, what is written for each failure before the X claim, and
// the order of the checks (the nonce's form only once the home folder
// resolved).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/unique_fd.hpp"
#include "base/json/codec.hpp"
#include "selection-owner/payload.hpp"
#include "selection-owner/record.hpp"
#include "selection_owner/owner_launcher.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::selection_owner {
namespace {

using Vars = std::map<std::string, std::string>;

// Letters and digits only, 16 of them: it has to pass the form check that refuses 7 or 65
// characters and a dash. It is also part of the record's file name, which failure_text() rebuilds.
constexpr const char* nonce = "Nonce0123456789x";
// No X server answers here: a launch that gets this far fails at the claim.
constexpr const char* absent_display = ":59999";

// A payload the owner accepts, so a launch that carries it fails for the reason its test sets up,
// or at the latest at the connection to absent_display.
std::string good_payload() {
  ClipboardPayload payload;
  payload.targets.push_back(payload_target("text/plain", "hello"));
  return encode_payload(payload);
}

// The order matters: is_empty() throws on a path that does not exist.
bool folder_is_empty_or_missing(const std::filesystem::path& path) { return !std::filesystem::exists(path) || std::filesystem::is_empty(path); }

// Finds the record only for launches made with absent_display and nonce, since both are in its
// name: ":59999" appears there as "_59999". A record that cannot be parsed comes back as text in
// parentheses, so the caller's comparison fails and prints the reason.
std::string failure_text(const std::filesystem::path& home) {
  const auto path = home / "clipboard" / (std::string("owner-_59999-") + nonce + ".json");
  auto record = json::read<FailureRecord>(std::string_view(test::read_file(path)));
  if (!record) return "(no failure record: " + record.error().message() + ")";
  EXPECT_EQ(record->nonce, nonce);
  return record->error;
}

TEST(LaunchContract, ExitsTwoAndWritesNothingWhenNotMet) {
  test::TempDir tmp;
  const auto home = tmp / "home";
  // The complete environment from which each case departs in one variable, so an exit code of 2
  // can be put down to that variable alone.
  const Vars good = test::owner_launch_env(absent_display, nonce, home);
  // "abcd-efgh" has 9 characters, between the refused lengths 7 and 65, so the dash is what it is
  // refused for.
  const std::pair<const char*, std::function<void(Vars&)>> cases[] = {
      {"marker true", [](Vars& v) { v["QUINDESK_SELECTION_OWNER"] = "true"; }},
      {"marker 01", [](Vars& v) { v["QUINDESK_SELECTION_OWNER"] = "01"; }},
      {"marker absent", [](Vars& v) { v.erase("QUINDESK_SELECTION_OWNER"); }},
      {"another generation", [](Vars& v) { v["QUINDESK_SELECTION_BUILD"] = "1.0.2:2"; }},
      {"the version alone", [](Vars& v) { v["QUINDESK_SELECTION_BUILD"] = "1.0.2"; }},
      {"build absent", [](Vars& v) { v.erase("QUINDESK_SELECTION_BUILD"); }},
      {"display absent", [](Vars& v) { v.erase("QUINDESK_SELECTION_DISPLAY"); }},
      {"display not UTF-8", [](Vars& v) { v["QUINDESK_SELECTION_DISPLAY"] = "\xff:0"; }},
      {"nonce absent", [](Vars& v) { v.erase("QUINDESK_SELECTION_NONCE"); }},
      {"nonce of 7", [](Vars& v) { v["QUINDESK_SELECTION_NONCE"] = "abcdefg"; }},
      {"nonce of 65", [](Vars& v) { v["QUINDESK_SELECTION_NONCE"] = std::string(65, 'a'); }},
      {"nonce with a dash", [](Vars& v) { v["QUINDESK_SELECTION_NONCE"] = "abcd-efgh"; }},
  };
  for (const auto& [what, change] : cases) {
    // A fresh copy for each case; changing the shared one would carry earlier faults into later
    // cases.
    Vars vars = good;
    change(vars);
    test::OwnerProcess owner({.env = vars, .payload = good_payload()});
    ASSERT_TRUE(owner.started());
    EXPECT_EQ(owner.wait_exit(), 2) << what;
    // The test never makes this folder itself, so its mere existence would mean the owner wrote
    // something before it had checked the contract.
    EXPECT_FALSE(std::filesystem::exists(home)) << what;
  }
}

TEST(LaunchContract, ExitsOneWithoutARecordWhenNoHomeResolves) {
  test::TempDir tmp;
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  const std::pair<const char*, Vars> homes[] = {
      {"relative", {{"QUINDESK_HOME", "relative/home"}}},
      {"a link", {{"QUINDESK_HOME", (tmp / "link").string()}}},
      {"HOME a link", {{"HOME", (tmp / "link").string()}}},
      {"nothing set", {}},
  };
  for (const auto& [what, home_vars] : homes) {
    // The second nonce has a dash, which gives exit code 2 when the home folder resolves. Exit
    // code 1 for both shows that the home folder is settled first.
    for (const char* tested_nonce : {nonce, "bad-nonce"}) {
      Vars vars = test::owner_launch_env(absent_display, tested_nonce, tmp / "unused");
      // Needed before the insert below: a map's insert() keeps a key that is already there, so the
      // case's own QUINDESK_HOME would be dropped without a word.
      vars.erase("QUINDESK_HOME");
      vars.insert(home_vars.begin(), home_vars.end());
      test::OwnerProcess owner({.env = vars, .payload = good_payload()});
      // The home folder is resolved before the nonce's form is looked at.
      EXPECT_EQ(owner.wait_exit(), 1) << what << " " << tested_nonce;
    }
  }
  // The folder behind the link was not written to through it.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "real"));
}

TEST(LaunchContract, StateFolderThatIsNotPrivateGetsNoRecord) {
  test::TempDir tmp;
  const auto home = tmp / "home";
  std::filesystem::create_directories(home / "clipboard");
  // Set with chmod so that the umask has no say in the mode. 0750 lets the group in, which is
  // enough for the owner to refuse the folder; the exit code is then the only sign of the failure
  // this test looks for.
  ASSERT_EQ(::chmod((home / "clipboard").c_str(), 0750), 0);
  test::OwnerProcess owner({.env = test::owner_launch_env(absent_display, nonce, home), .payload = good_payload()});
  EXPECT_EQ(owner.wait_exit(), 1);
  EXPECT_TRUE(folder_is_empty_or_missing(home / "clipboard"));
}

// Each failure of taking the payload, written as the failure record's text.
TEST(LaunchPayload, EachFailureHasItsRecord) {
  // Opened without O_CLOEXEC, as are the memfd and the sockets below, so that the descriptors stay
  // open across an exec and the owner can be pointed at them by number.
  fs::UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY));
  fs::UniqueFd oversized(::memfd_create("big", 0));
  // Grows the file to one byte over the cap without writing any data.
  ASSERT_EQ(::ftruncate(oversized.get(), static_cast<off_t>(payload_cap + 1)), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  fs::UniqueFd socket_a(sockets[0]), socket_b(sockets[1]);
  // The number of a descriptor just closed: nothing else holds it.
  fs::UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The number is noted while the probe is open, since reset() gives it up. The other descriptors
  // are already open by then, so it cannot be one of theirs.
  const std::string unused_fd = std::to_string(probe.get());
  probe.reset();

  struct Case {
    const char* what;
    // Unset and empty are different cases: unset gives "no payload descriptor was passed", while
    // "" is a value that fails to parse as a number.
    std::optional<std::string> fd_text;  // nullopt: the variable is unset
    std::optional<std::string> payload;
    std::string text;
  };
  // The rows follow the payload's way in: parse the number, refuse those not inherited, check that
  // it is open, reopen, read, decode, connect. 2147483648 is one more than a 32-bit int holds, so
  // it fails as a number, while "-5" and "+0" parse and fail at the next step; the text then shows
  // the parsed value, 0 for "+0". A socket cannot be reopened by path (ENXIO, 6), whereas a folder
  // opens and fails only when read (EISDIR, 21).
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, "no payload descriptor was passed"},
      {"abc", "abc", std::nullopt, "the payload descriptor abc is not a number"},
      {"empty", "", std::nullopt, "the payload descriptor  is not a number"},
      {"space", " 5", std::nullopt, "the payload descriptor  5 is not a number"},
      {"overflow", "2147483648", std::nullopt, "the payload descriptor 2147483648 is not a number"},
      {"two", "2", std::nullopt, "the payload descriptor 2 is not an inherited one"},
      {"negative", "-5", std::nullopt, "the payload descriptor -5 is not an inherited one"},
      {"plus", "+0", std::nullopt, "the payload descriptor 0 is not an inherited one"},
      {"closed", unused_fd, std::nullopt, "the payload descriptor " + unused_fd + " is not open"},
      {"a socket", std::to_string(socket_a.get()), std::nullopt,
       "the payload could not be reopened: No such device or address (os error 6)"},
      {"a folder", std::to_string(folder.get()), std::nullopt,
       "the payload could not be read: Is a directory (os error 21)"},
      {"over the cap", std::to_string(oversized.get()), std::nullopt, "the payload is over the size cap"},
      {"damaged", std::nullopt, std::string("\x01\x00\x00\x00\x00", 5), "The clipboard payload is damaged: no targets"},
      {"no server", std::nullopt, good_payload(), "connect: the connection broke (socket, pipe or stream error)"},
  };
  for (const auto& c : cases) {
    // A new folder for each case: display and nonce stay the same, so the record's name does too,
    // and a record left by an earlier case could be taken for this one's.
    test::TempDir tmp;
    const auto home = tmp / "new-home";  // made by the owner, 0700
    Vars vars = test::owner_launch_env(absent_display, nonce, home);
    if (c.fd_text) vars["QUINDESK_SELECTION_PAYLOAD_FD"] = *c.fd_text;
    test::OwnerProcess owner({.env = vars, .payload = c.payload});
    EXPECT_EQ(owner.wait_exit(), 1) << c.what;
    EXPECT_EQ(failure_text(home), c.text) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat((home / "clipboard").c_str(), &st), 0) << c.what;
    // The mask drops the file type bits that st_mode also holds. The mode matters because a state
    // folder open to others gets no record.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
  }
}

// setsid() fails with EPERM for a process that already leads its group, which is the state
// group_leader sets up. Payload and display are as in the "no server" case, so getting this text
// and not the connection error shows that the session is started before the X server is contacted,
// and that the record can already be written by then.
TEST(LaunchSession, AProcessGroupLeaderCannotStartItsSession) {
  test::TempDir tmp;
  test::OwnerProcess owner(
      {.env = test::owner_launch_env(absent_display, nonce, tmp.path()), .payload = good_payload(), .group_leader = true});
  EXPECT_EQ(owner.wait_exit(), 1);
  EXPECT_EQ(failure_text(tmp.path()), "the owner could not start its own session: Operation not permitted (os error 1)");
}

}  // namespace
}  // namespace tessarin::selection_owner
