// The simulator service's rules that need no hub: the settings file and its
// patch, the Android SDK search over fake trees and the reasons, the update
// rule, the busy list, the hub client's texts and the device list's merge,
// sort and warnings, the token in the hub's output, the camera check and
// the restart back-off.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/json/codec.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/simulators/android_sdk.hpp"
#include "engine/simulators/device_listing.hpp"
#include "engine/simulators/hub_client.hpp"
#include "engine/simulators/settings_file.hpp"
#include "engine/simulators/simulators.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::simulators {
namespace {

using namespace std::chrono_literals;
using api::simulators::SimulatorPlatform;

// Creates missing parent folders, so one call plants a tool deep in a fake tree. The file gets
// default permissions with no execute bit, so the searches below must succeed on its presence
// alone.
void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

// Comparing settings as JSON text makes a failed check print the fields by name.
std::string settings_text(const SimulatorSettings& s) { return json::write(s); }

TEST(SimulatorSettingsFile, ReadsOnlyACleanObjectOfBooleans) {
  struct Case {
    // No value means that no file is written at all, which is a different case from an empty
    // string, an existing file of zero bytes.
    std::optional<std::string> file;
    std::string expected;
  };
  // Unreadable input gives the all-false defaults, not an error. An unknown key is ignored, but a
  // repeated key spoils the whole object even when both values agree, and so does any text after a
  // valid object: in both of those cases "enabled" was true in the file and still reads as false.
  const Case cases[] = {
      {std::nullopt, R"({"enabled":false,"agentAccess":false,"onboardingCompleted":false})"},
      {"", R"({"enabled":false,"agentAccess":false,"onboardingCompleted":false})"},
      {R"({"enabled": true})", R"({"enabled":true,"agentAccess":false,"onboardingCompleted":false})"},
      {R"({"enabled": "yes"})", R"({"enabled":false,"agentAccess":false,"onboardingCompleted":false})"},
      {R"({"enabled": true, "agentAccess": true, "other": 3})",
       R"({"enabled":true,"agentAccess":true,"onboardingCompleted":false})"},
      {R"({"enabled": true, "enabled": true})", R"({"enabled":false,"agentAccess":false,"onboardingCompleted":false})"},
      {R"({"enabled": true} x)", R"({"enabled":false,"agentAccess":false,"onboardingCompleted":false})"},
      {"[true]", R"({"enabled":false,"agentAccess":false,"onboardingCompleted":false})"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so a file from an earlier case cannot be read by a later one.
    test::TempDir dir;
    if (c.file) std::ofstream(dir.path() / "simulators.json") << *c.file;
    EXPECT_EQ(settings_text(read_settings_file(dir.path())), c.expected) << c.file.value_or("(missing)");
  }
}

TEST(SimulatorSettingsFile, SavesPrettyJsonWithoutATrailingNewlineAndReadsItBack) {
  test::TempDir dir;
  // Neither folder exists yet, so the save has to create the whole path itself.
  auto data = dir.path() / "nested" / "data";
  ASSERT_TRUE(save_settings_file(data, {true, true, false}));
  std::ifstream in(data / "simulators.json");
  // The stream-buffer iterators skip no whitespace, so the comparison below would catch a trailing
  // newline or a changed indent.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"agentAccess\": true,\n  \"onboardingCompleted\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(data / "simulators.json.tmp"));
  EXPECT_EQ(read_settings_file(data), (SimulatorSettings{true, true, false}));
}

// Makes a real write fail by lowering the process's file size limit. Going over that limit raises
// SIGXFSZ, whose default action ends the process; with the signal ignored, the write returns an
// error that the save can report.
TEST(SimulatorSettingsFile, AFailedSaveLeavesTheOldFile) {
  test::TempDir dir;
  ASSERT_TRUE(save_settings_file(dir.path(), {true, false, false}));
  {
    // Files of more than a few bytes cannot be written now (even by root).
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit tiny = before;
    // Only the soft limit drops, to 8 bytes, less than any settings text needs. The hard limit
    // stays as it was, so the process may raise the soft one again without privileges.
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The result is held in a bool and checked only after the limit and the signal handler are
    // back, so that reporting a failure is not itself cut off by the limit.
    const bool saved = save_settings_file(dir.path(), {false, false, true}).has_value();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved);
  }
  EXPECT_EQ(read_settings_file(dir.path()), (SimulatorSettings{true, false, false}));
}

TEST(SimulatorSettingsFile, WhatAKilledSaveLeftBlocksNoLaterSave) {
  test::TempDir dir;
  // The fixed temporary name saves once used, left by a save cut short.
  std::ofstream(dir.path() / "simulators.json.tmp") << "{\"enabled\":";
  // Two different saves run in turn: the first meets the stale temporary file, the second meets
  // whatever the first one left. Reading back after each shows that the new values really replaced
  // the old.
  for (const SimulatorSettings settings : {SimulatorSettings{true, false, false}, SimulatorSettings{false, false, true}}) {
    ASSERT_TRUE(save_settings_file(dir.path(), settings));
    EXPECT_EQ(read_settings_file(dir.path()), settings);
  }
}

// The patch is merged first and the rule applied to the result: agent access stays on only if the
// switch is on too. Turning on both in one patch from all-off therefore works, while asking for
// agent access alone with the switch off changes nothing.
TEST(SimulatorSettingsPatch, AgentAccessNeverOutlivesTheSwitch) {
  struct Case {
    SimulatorSettings current;
    std::string patch;
    SimulatorSettings expected;
  };
  // Fields that a patch leaves out keep their current value, so an empty patch returns the
  // settings as they were. Turning the switch off from {true, true, false} gives {false, false,
  // false}, though the patch never mentions agent access.
  const Case cases[] = {
      {{false, false, false}, R"({"agentAccess":true})", {false, false, false}},
      {{true, true, false}, R"({"enabled":false})", {false, false, false}},
      {{true, true, false}, R"({"enabled":true})", {true, true, false}},
      {{true, false, false}, R"({"agentAccess":true})", {true, true, false}},
      {{false, false, false}, R"({"enabled":true,"agentAccess":true})", {true, true, false}},
      {{true, true, false}, R"({"agentAccess":false})", {true, false, false}},
      {{true, true, false}, R"({"onboardingCompleted":true})", {true, true, true}},
      {{true, true, true}, R"({})", {true, true, true}},
  };
  for (const auto& c : cases) {
    auto patch = json::read<SettingsPatch>(c.patch);
    ASSERT_TRUE(patch) << c.patch;
    EXPECT_EQ(settings_text(apply_settings_patch(c.current, *patch)), settings_text(c.expected)) << c.patch;
  }
}

// Builds fake SDK folders side by side under one temporary folder. The object must outlive every
// path it hands out.
struct SdkTree {
  test::TempDir dir;
  std::filesystem::path sdk(const std::string& name, bool adb, bool emulator, bool latest, bool legacy) {
    auto root = dir.path() / name;
    // The root is made even when all flags are false, so a case can have an SDK folder that exists
    // but holds no tools.
    std::filesystem::create_directories(root);
    if (adb) touch(root / "platform-tools/adb");
    if (emulator) touch(root / "emulator/emulator");
    // The same tool name sits in two places: under "cmdline-tools/latest" for the current tools
    // and under "tools" for the older set. Which one is present decides between "available",
    // "missing" and "older, unsupported".
    if (latest) touch(root / "cmdline-tools/latest/bin/avdmanager");
    if (legacy) touch(root / "tools/bin/avdmanager");
    return root;
  }
};

// Each search gets its own set of variables, but all share the folders on disk, so the order of
// the steps matters: the link under the home folder is added only after the case that must find
// nothing there.
TEST(AndroidSdkSearch, FindsTheRootsInOrderWithTheirReasons) {
  SdkTree t;
  auto home = t.dir.path() / "home";
  std::filesystem::create_directories(home);
  auto bare = t.sdk("bare", false, false, false, false);
  auto full = t.sdk("full", true, true, true, false);
  auto legacy = t.sdk("legacy", true, true, false, true);
  auto both = t.sdk("both", true, true, true, true);
  auto no_emulator = t.sdk("noemu", true, false, false, false);
  auto no_cmdline = t.sdk("nocmd", true, true, false, false);
  // Both helpers flatten an optional to text. A status without a reason is the good case, shown
  // here as "available".
  auto root = [](const std::optional<AndroidSdk>& s) { return s ? s->root.string() : std::string("none"); };
  auto reason = [](const std::optional<AndroidSdk>& s) { return android_status(s).reason.value_or("available"); };

  // An explicit root without tools is the root: no fallback.
  auto explicit_bare = locate_android_sdk(env::Environment::from({{"ANDROID_HOME", " " + bare.string() + " "},
                                                                  {"HOME", home.string()}}));
  // The variable was given with a space on each side, so this also shows that the value is trimmed
  // before use.
  EXPECT_EQ(root(explicit_bare), bare.string());
  EXPECT_EQ(reason(explicit_bare), "Android SDK Platform-Tools are missing from " + bare.string() +
                                       ". Install them in Android Studio's SDK Manager.");
  // A blank ANDROID_HOME skips ANDROID_SDK_ROOT and searches the usual places.
  auto blank = locate_android_sdk(
      env::Environment::from({{"ANDROID_HOME", "   "}, {"ANDROID_SDK_ROOT", full.string()}, {"HOME", home.string()}}));
  // ANDROID_SDK_ROOT names a complete SDK here, so "none" can only mean that it was not consulted.
  EXPECT_EQ(root(blank), "none");
  EXPECT_EQ(reason(blank),
            "Android SDK was not found. Install it with Android Studio or set ANDROID_HOME to your SDK directory.");
  EXPECT_EQ(root(locate_android_sdk(env::Environment::from({{"ANDROID_SDK_ROOT", full.string()}}))), full.string());
  // The usual folder under HOME.
  std::filesystem::create_directories(home / "Android");
  std::filesystem::create_directory_symlink(full, home / "Android/Sdk");
  // The root comes back as the path through the link, not as the folder the link points to.
  EXPECT_EQ(root(locate_android_sdk(env::Environment::from({{"HOME", home.string()}}))), (home / "Android/Sdk").string());
  // adb on PATH through a link into an SDK's platform-tools.
  auto bin = t.dir.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(legacy / "platform-tools/adb", bin / "adb");
  // HOME names a folder that does not exist, so the home search finds nothing and PATH decides.
  // Unlike the home case, the adb link is followed to its target, and the root is the folder above
  // that target's "platform-tools".
  auto via_path = locate_android_sdk(env::Environment::from({{"HOME", (t.dir.path() / "nohome").string()},
                                                              {"PATH", "/nonexistent:" + bin.string()}}));
  EXPECT_EQ(root(via_path), legacy.string());
  EXPECT_EQ(reason(via_path), "The Android SDK command-line tools in " + legacy.string() +
                                  " are an older, unsupported version. Install Android SDK Command-line Tools (latest) "
                                  "in Android Studio's SDK Manager under SDK Tools.");
  auto explicit_sdk = [&](const std::filesystem::path& p) {
    return locate_android_sdk(env::Environment::from({{"ANDROID_HOME", p.string()}}));
  };
  // With both generations of command-line tools installed, the older set does no harm.
  EXPECT_EQ(reason(explicit_sdk(both)), "available");
  // This tree lacks the command-line tools as well, yet only the emulator is named. The checks
  // stop at the first gap, in the order platform tools, emulator, command-line tools.
  EXPECT_EQ(reason(explicit_sdk(no_emulator)), "Android Emulator is missing from " + no_emulator.string() +
                                                   ". Install it in Android Studio's SDK Manager.");
  EXPECT_EQ(reason(explicit_sdk(no_cmdline)), "Android SDK Command-line Tools (latest) are missing from " +
                                                  no_cmdline.string() + ". Install them in Android Studio's SDK Manager.");
  EXPECT_EQ(ios_status().reason, "iOS Simulators need macOS with Xcode.");
  EXPECT_EQ(emulator_path(explicit_sdk(full)), full / "emulator/emulator");
  EXPECT_EQ(emulator_path(explicit_sdk(no_emulator)), std::nullopt);
}

// Watches one service through a receiver. Reading the receiver marks the value as seen, so each
// later has_changed() tells whether something new was published since the last get().
TEST(SimulatorStatusUpdates, EqualWritesWakeNobodyAndBusyHoldsAnIdOnce) {
  test::TempDir dir;
  auto s = Simulators::load({.data_dir = dir.path(),
                             .env = env::Environment::from({{"HOME", dir.path().string()}}),
                             .clock = rt::system_clock()});
  auto rx = s->watch();
  auto first = rx.get();
  // Loading does not look for platforms; the list stays empty until the first refresh.
  EXPECT_TRUE(first.platforms.empty());
  EXPECT_EQ(first.hub_version, "0.19.0-canary-20261023-1357114");
  s->refresh_platforms();
  EXPECT_TRUE(rx.has_changed());
  auto refreshed = rx.get();
  ASSERT_EQ(refreshed.platforms.size(), 2u);
  EXPECT_EQ(refreshed.platforms[0].platform, SimulatorPlatform::Ios);
  // Nothing on disk or in the environment changed, so this refresh computes an equal status and
  // must not wake the watcher.
  s->refresh_platforms();
  EXPECT_FALSE(rx.has_changed());
  // Busy ids form a set, not a count: "a" is added twice, yet the single removal below clears it.
  s->set_busy("a", true);
  s->set_busy("a", true);
  s->set_busy("b", true);
  EXPECT_EQ(s->snapshot().busy, (std::vector<std::string>{"a", "b"}));
  s->set_busy("a", false);
  EXPECT_EQ(s->snapshot().busy, (std::vector<std::string>{"b"}));
  auto text = json::write(s->snapshot());
  // Unset optional fields are left out of the JSON altogether, not written as null.
  EXPECT_EQ(text.find("detail"), std::string::npos);
  EXPECT_EQ(text.find("endpoint"), std::string::npos);
  EXPECT_TRUE(
      text.starts_with(R"({"settings":{"enabled":false,"agentAccess":false,"onboardingCompleted":false},"platforms":[)"))
      << text;
}

// The limit counts bytes. Text that fits is returned unchanged; longer text keeps at most limit -
// 1 bytes and then gets the ellipsis, itself three bytes in UTF-8, so a cut result can be longer
// than the limit: "abcd" at 3 becomes "ab" plus the ellipsis, 5 bytes.
TEST(HubClientTexts, TruncationAndPercentEncoding) {
  EXPECT_EQ(truncate_text("abc", 3), "abc");
  EXPECT_EQ(truncate_text("abcd", 3), "ab\u2026");
  // "é" is two bytes: the cut never splits it.
  EXPECT_EQ(truncate_text("a\u00e9\u00e9", 4), "a\u00e9\u2026");
  // Two bytes may stay, but the second is the first half of a two-byte letter, so the cut moves
  // back to just after "a".
  EXPECT_EQ(truncate_text("a\u00e9\u00e9", 3), "a\u2026");
  std::string page(2000, 'x');
  // Puts a two-byte letter at bytes 497 and 498, right at the edge of the 499 bytes that a limit
  // of 500 keeps.
  page.replace(497, 2, "\u00e9");
  auto cut = truncate_text(page, 500);
  EXPECT_LE(cut.size() - std::string("\u2026").size(), 499u);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  // Letters, digits and "-", ".", "_", "~" pass through. Everything else is encoded byte by byte,
  // so the accented letter turns into two escapes.
  EXPECT_EQ(percent_encode_unreserved("Pixel 8/a-b.c_d~\u00e9"), "Pixel%208%2Fa-b.c_d~%C3%A9");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
}

// The error text gathers the top-level error, then each entry's message followed by its own error,
// trims them, drops null or blank ones and joins the rest with an empty line. The booted id
// prefers "serial" over "id" and falls back to the id that was sent. A reply may also be an array,
// whose elements are read by position.
TEST(HubClientTexts, ActionResultsWhateverTheirShape) {
  struct Case {
    std::string body;
    std::string error_text;
    std::string booted;
  };
  const Case cases[] = {
      {R"({"ok":false})", "", "sent"},
      {R"({"ok":false,"error":"   padded  "})", "padded", "sent"},
      {R"({"ok":false,"error":null,"errors":[{"message":"  "},{"message":" "}]})", "", "sent"},
      {R"({"ok":false,"error":"a","errors":[{"message":"b","error":"c"},{"message":"d","error":null}]})",
       "a\n\nb\n\nc\n\nd", "sent"},
      {R"({"ok":true,"serial":"emulator-5554","id":"x"})", "", "emulator-5554"},
      {R"({"ok":true,"id":"x"})", "", "x"},
      {R"([true,"y",null,null,[]])", "", "y"},
  };
  for (const auto& c : cases) {
    auto r = json::read<HubActionResult>(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(hub_action_error_text(*r), c.error_text) << c.body;
    EXPECT_EQ(booted_id(*r, "sent"), c.booted) << c.body;
  }
  // A repeated key is refused here too, even when both values are the same.
  EXPECT_FALSE(json::read<HubActionResult>(R"({"ok":true,"ok":true})"));
  EXPECT_FALSE(json::read<HubActionResult>("<html>"));
}

TEST(DeviceListing, MergeSortAndWarnings) {
  auto list = parse_hub_device_list(R"({
    "simulators": [{"id":"u1","name":"iphone 15","platform":"ios"},
                   {"id":"u2","name":"iPhone SE","platform":"ios","booted":true,"version":"17.0"}],
    "emulators": [{"id":"emulator-5554","name":"Pixel_8","platform":"android","booted":true}],
    "errors": [{"message":"[apple-utils] Failed to read CoreSimulator plist at /x/device.plist:","error":"ENOENT: no"},
               {"message":"[apple-utils] Failed to read CoreSimulator plist at /y/device.plist:","error":"EACCES"},
               {"message":"adb is slow"}]})");
  ASSERT_TRUE(list) << list.error().message();
  // Names are trimmed, including the carriage return after "Tablet". Blank lines and lines with a
  // space inside are dropped, which removes the log line and "Two words".
  auto avds = avd_names("INFO    | hello\n\nPixel_8\n  pixel_8  \nTwo words\nTablet\r\n");
  EXPECT_EQ(avds, (std::vector<std::string>{"Pixel_8", "pixel_8", "Tablet"}));
  auto devices = merge_devices(*list, avds);
  sort_devices(devices);
  std::vector<std::string> order;
  // iOS comes before Android, running devices come first within a platform, and then names sort
  // without regard to case. So "u2" precedes "u1" because it is booted, and "pixel_8" precedes
  // "Tablet", which plain byte order would reverse.
  for (const auto& d : devices) order.push_back(d.id);
  // The AVD named like a running emulator is listed once; its lower-case twin shows too.
  EXPECT_EQ(order, (std::vector<std::string>{"u2", "u1", "emulator-5554", "pixel_8", "Tablet"}));
  // A device known only by its AVD name uses that name as its id too and counts as not booted.
  EXPECT_EQ(json::write(devices.back()),
            R"({"id":"Tablet","name":"Tablet","platform":"android","version":"Android","booted":false,"physical":false})");
  // The two plist messages differ in their cause: the one whose file does not exist (ENOENT) is
  // dropped, the one that could not be opened (EACCES) stays. Only the message is kept, not the
  // error detail.
  auto warnings = hub_warnings(list->errors);
  EXPECT_EQ(warnings, (std::vector<std::string>{"[apple-utils] Failed to read CoreSimulator plist at /y/device.plist:",
                                                 "adb is slow"}));
  EXPECT_EQ(warning_text({}), std::nullopt);
  EXPECT_EQ(warning_text({"a", "b"}), "a\nb");
  // Joined, the two texts make 3001 bytes, so the result is cut to at most 1999 bytes plus the
  // three-byte ellipsis.
  auto long_text = warning_text({std::string(1500, 'a'), std::string(1500, 'b')});
  ASSERT_TRUE(long_text);
  EXPECT_LE(long_text->size(), 1999u + 3u);
  EXPECT_TRUE(long_text->ends_with("\u2026"));
  // Names equal but for case keep their merged order.
  HubDeviceList twins;
  twins.emulators = {{"e1", "Pixel", "", SimulatorPlatform::Android}, {"e2", "pixel", "", SimulatorPlatform::Android}};
  auto merged = merge_devices(twins, {});
  // The sort has to be stable: these two compare as equal, so only their merged order can decide.
  sort_devices(merged);
  EXPECT_EQ(merged[0].id, "e1");
  // Missing lists count as empty, but one device without a name makes the whole reply unreadable.
  EXPECT_TRUE(parse_hub_device_list("{}")->simulators.empty());
  EXPECT_FALSE(parse_hub_device_list(R"({"simulators":[{"id":"x","platform":"ios"}]})"));
}

TEST(DeviceHubOutput, TokenAndCameraArguments) {
  // The token ends at the next "&" or "?". An empty result stands both for an empty token and for
  // a line without one, and the first of two tokens wins.
  EXPECT_EQ(token_in_line("ready at http://127.0.0.1:1/?token=ab_C-9&view=1"), "ab_C-9");
  EXPECT_EQ(token_in_line("x?token=&y"), "");
  EXPECT_EQ(token_in_line("no token here"), "");
  EXPECT_EQ(token_in_line("a?token=first?token=second"), "first");
  // Where the hub says it listens: the address just before its token.
  const std::pair<std::string_view, std::optional<std::uint16_t>> ports[] = {
      {"Device hub ready at http://127.0.0.1:41234/?token=t&view=grid", 41234},
      {"see http://127.0.0.1:9?token=t", 9},
      {"http://127.0.0.1:1/ then http://127.0.0.1:2/?token=t", 2},
      {"ready at http://0.0.0.0:41234/?token=t", std::nullopt},
      {"ready at http://127.0.0.1:0/?token=t", std::nullopt},
      {"ready at http://127.0.0.1:70000/?token=t", std::nullopt},
      {"ready at http://127.0.0.1:41234/x/?token=t", std::nullopt},
      {"ready at /?token=t", std::nullopt},
      {"http://127.0.0.1:41234/ and no token", std::nullopt},
  };
  // With two addresses in a line, the one right before the token counts. Another host, a path in
  // between, port 0 or a port above 65535 gives no value; 70000 must be refused rather than
  // wrapped into 16 bits, where it would turn into 4464.
  for (const auto& [line, port] : ports) EXPECT_EQ(hub_port_in_line(line), port) << line;
  // The caller's own arguments go after the camera ones. An empty string acts like none and leaves
  // no trailing space. When there is no camera argument to add, the result is no value, even if
  // the caller passed arguments.
  EXPECT_EQ(camera_extra_args("emulated webcam0", "emulated\nvirtualscene", std::string("-gpu host")),
            "-camera-front emulated -camera-back emulated -gpu host");
  EXPECT_EQ(camera_extra_args("emulated imagefile", std::nullopt, std::string("-gpu host")), std::nullopt);
  EXPECT_EQ(camera_extra_args(std::nullopt, "emulated", std::nullopt), "-camera-back emulated");
  EXPECT_EQ(camera_extra_args(std::nullopt, "emulated", std::string("")), "-camera-back emulated");
}

TEST(DeviceHubRestart, BackOffDoublesToThirtySecondsAndResetsAfterAMinute) {
  // The back-off keeps no state of its own: the caller passes in the last "next" value and how
  // long the hub ran, and starts from zero.
  std::chrono::milliseconds delay{0};
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) {
    // A run of one second is too short to reset anything. The first restart is immediate and sets
    // the next wait to 1 s; each further one doubles it, and 32 s is capped at 30 s.
    auto next = next_restart_delay(delay, 1s);
    waits.push_back(next.wait.count() / 1000);
    delay = next.next;
  }
  EXPECT_EQ(waits, (std::vector<long>{0, 1, 2, 4, 8, 16, 30, 30, 30}));
  // The delay going in is the full 30 s, yet a run of exactly 60 s already counts as stable:
  // restart at once, with 1 s as the next wait.
  auto after_a_minute = next_restart_delay(delay, 60s);
  EXPECT_EQ(after_a_minute.wait, 0ms);
  EXPECT_EQ(after_a_minute.next, 1000ms);
}

TEST(SimulatorErrors, NotFoundQuotesTheId) {
  // The id is quoted with its inner quote escaped by a backslash, so the end of the name stays
  // clear in the message.
  EXPECT_EQ(not_found_text(SimulatorPlatform::Android, "pix\"el"),
            R"(No Android simulator named or identified by "pix\"el". List simulators to see what exists.)");
}

}  // namespace
}  // namespace tessarin::engine::simulators
