// The pure rules of computer use: off-limits apps, key chords and the app
// switch shortcuts, the readers of the tool's answers and the ref memory,
// and the error texts.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "engine/computer_use/computer_use_error.hpp"
#include "engine/computer_use/key_chord.hpp"
#include "engine/computer_use/off_limits.hpp"
#include "engine/computer_use/tool_answers.hpp"

namespace tessarin::engine::computer_use {
namespace {

// Unwraps the parse result without a check, so pass it only literals that are valid JSON.
json::Value j(std::string_view text) { return json::parse(text).value(); }

// Upcases ASCII letters only; digits, dots, hyphens and the bytes of non-ASCII characters pass
// through unchanged.
std::string upper(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Each row pairs a name, an identifier and a flag that marks the product itself with the expected
// reason, or nullopt for an app that may be used.
TEST(OffLimits, ReasonsInOrder) {
  struct Row {
    AppInfo app;
    std::optional<std::string_view> reason;
  };
  // The rows fix precedence as well as matching. The flag wins over the identifier: the fifth row
  // has a password manager's id but still gives self_reason. Identifiers match whole and in any
  // case, so the upper-case Terminal id is refused while "com.apple.Terminalx" passes. A bare name
  // such as "SecurityAgent" matches only in its exact case.
  const std::vector<Row> rows = {
      {{"Terminal", "COM.APPLE.TERMINAL", false}, terminal_reason},
      {{"Terminal", "com.apple.Terminalx", false}, std::nullopt},
      {{"SecurityAgent", std::nullopt, false}, authentication_reason},
      {{"securityagent", std::nullopt, false}, std::nullopt},
      {{"Tessarin", "org.keepassxc.keepassxc", true}, self_reason},
      {{"KeePassXC", "org.keepassxc.keepassxc", false}, passwords_reason},
      {{"Prompt", "gcr-prompter", false}, authentication_reason},
      {{"Files", "org.gnome.Nautilus", false}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(off_limits_reason(row.app), row.reason) << row.app.name;
}

// A listed app has no flag for the product itself, only a name, an optional bundle id and a
// process id, so the product has to be recognised by its name or by its bundle id.
TEST(OffLimits, ListedAppsByNameBundleIdOrExe) {
  EXPECT_EQ(app_off_limits_reason({"xterm", std::nullopt, 4}), terminal_reason);       // the name as an id
  EXPECT_EQ(app_off_limits_reason({"cmd", std::nullopt, 4}), terminal_reason);         // "cmd.exe"
  EXPECT_EQ(app_off_limits_reason({"Tessarin Dev", std::nullopt, 4}), self_reason);    // the product by name
  EXPECT_EQ(app_off_limits_reason({"Window", "app.tessarin.desktop", 4}), self_reason);
  EXPECT_EQ(app_off_limits_reason({"xlogo", std::nullopt, 4}), std::nullopt);
}

// Every terminal by the identifier it reports, in any case, as an app id
// and as a listed name; a name that only starts like one is not a terminal.
TEST(OffLimits, TerminalsOfEveryDesktop) {
  for (std::string_view id :
       {"sakura", "terminology", "lxterm", "st", "st-256color", "guake", "tilda", "yakuake", "org.kde.yakuake",
        "cool-retro-term", "org.wezfurlong.wezterm", "io.elementary.terminal", "deepin-terminal", "mlterm", "roxterm",
        "Eterm", "contour", "x-terminal-emulator", "com.github.wez.wezterm"}) {
    const std::string id_text(id);
    // Four checks for each identifier: as written, in upper case, as the bare name of a listed
    // app, and with an "x" added. The last must find nothing, which rules out matching by prefix.
    EXPECT_EQ(off_limits_reason({"Any", id_text, false}), terminal_reason) << id;
    EXPECT_EQ(off_limits_reason({"Any", upper(id_text), false}), terminal_reason) << id;
    EXPECT_EQ(app_off_limits_reason({id_text, std::nullopt, 4}), terminal_reason) << id;
    EXPECT_EQ(off_limits_reason({"Any", id_text + "x", false}), std::nullopt) << id;
  }
  // "stellarium" begins with "st", which is itself in the list above, so a prefix match would
  // wrongly refuse it.
  EXPECT_EQ(app_off_limits_reason({"stellarium", std::nullopt, 4}), std::nullopt);
}

// The editor is not off limits, but it has a terminal of its own.
TEST(OffLimits, EditorsWithATerminalOfTheirOwn) {
  // Names and ids are compared whole here too: "code" and "code-oss" count as editors with a
  // terminal, while "codex" does not.
  const std::vector<std::pair<AppRecord, bool>> rows = {
      {{"code", std::nullopt, 1}, true},
      {{"Code", std::nullopt, 1}, true},                        // its name, in any case
      {{"Code", "code.exe", 1}, true},                          // "{name}.exe" on Windows
      {{"Visual Studio Code", "com.microsoft.VSCode", 1}, true},
      {{"VSCodium", "com.vscodium", 1}, true},
      {{"code-oss", std::nullopt, 1}, true},
      {{"gedit", "org.gnome.gedit", 1}, false},
      {{"codex", std::nullopt, 1}, false},
  };
  for (const auto& [app, has] : rows) {
    // Both checks matter: even where the first is true the second finds no reason, so such an
    // editor stays usable and just the chords that open its terminal are refused.
    EXPECT_EQ(has_built_in_terminal(app), has) << app.name;
    EXPECT_EQ(app_off_limits_reason(app), std::nullopt) << app.name;
  }
  EXPECT_EQ(editor_terminal_refusal("ctrl+`", "Code"),
            "ctrl+` opens a terminal in Code, and a terminal would run commands outside the agent's sandbox and "
            "approvals. Nothing was sent.");
}

TEST(KeyChord, ReadsModifiersKeysAndCharacters) {
  // Outer spaces are dropped and the text is lower-cased; that normalised text is what later
  // messages quote. Modifiers keep the order in which they were written.
  auto c = parse_key_chord("  Ctrl+Shift+Esc ");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "ctrl+shift+esc");
  EXPECT_EQ(c->modifiers, (std::vector<Modifier>{Modifier::Ctrl, Modifier::Shift}));
  EXPECT_EQ(c->key, Key(Named{NamedKey::Escape}));
  // "ctrl" and "CONTROL" are the same modifier, so the repeat is folded into one entry.
  EXPECT_EQ(parse_key_chord("ctrl+CONTROL+a")->modifiers, std::vector<Modifier>{Modifier::Ctrl});
  // A modifier with nothing after it becomes the key itself, which lets a lone "super" be pressed
  // and also be judged as a shortcut.
  EXPECT_EQ(parse_key_chord("shift")->key, Key(ModifierKey{Modifier::Shift}));
  // Since "+" separates the parts of a chord, the character itself is written "plus"; "ctrl++" is
  // among the refused inputs below.
  EXPECT_EQ(parse_key_chord("ctrl+plus")->key, Key(Character{"+"}));
  EXPECT_EQ(parse_key_chord("F05")->key, Key(Named{NamedKey::Function, 5}));
  EXPECT_EQ(parse_key_chord("f24")->key, Key(Named{NamedKey::Function, 24}));
  // This is one character but more than one byte in UTF-8, so the single-character rule must not
  // count bytes.
  EXPECT_EQ(parse_key_chord("é")->key, Key(Character{"é"}));
  // Function keys run from 1 to 24, so f0 and f25 fail on either side. The others have two
  // characters, an empty part, an unknown modifier or no text. The error quotes the input exactly
  // as given.
  for (auto bad : {"f0", "f25", "ab", "ctrl+", "+a", "hyper+a", "", "ctrl++"}) {
    auto r = parse_key_chord(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("`") + bad +
                             "` is not a key or chord. Examples: enter, escape, tab, ctrl+s, alt+f4, shift+tab, "
                             "ctrl+shift+esc, win+r, f5, pagedown, a.");
  }
}

TEST(KeyChord, AppSwitchShortcuts) {
  // For Super, the order of the modifiers matters: "cmd+shift+tab" counts and "shift+super+tab"
  // does not. With Alt, both orders count. An added Ctrl turns alt+tab into an ordinary chord.
  for (auto [chord, leaves] : std::vector<std::pair<std::string_view, bool>>{
           {"Super+Tab", true}, {"cmd+shift+tab", true}, {"super+space", true}, {"shift+super+tab", false},
           {"ctrl+tab", false}, {"super+a", false}, {"alt+tab", true}, {"alt+shift+tab", true}, {"shift+alt+tab", true},
           {"ctrl+alt+tab", false}, {"alt+t", false}})
    EXPECT_EQ(is_app_switch_shortcut(parse_key_chord(chord).value()), leaves) << chord;
}

// The chords that reach a shell, a console or a run prompt, as agents may
// write them; their near neighbours stay with the app.
TEST(KeyChord, ChordsThatOpenAShellOrARunPrompt) {
  // Aliases and the order of modifiers make no difference, but the set of modifiers must be exact:
  // "ctrl+alt+t" is caught, and adding Shift lets it through. Of the function keys with ctrl+alt,
  // F13 is already outside the range.
  const std::vector<std::pair<std::string_view, bool>> rows = {
      {"ctrl+alt+t", true}, {"Alt+Ctrl+T", true}, {"control+option+t", true}, {"super+t", true}, {"win+t", true},
      {"super+enter", true}, {"meta+return", true}, {"win+r", true}, {"win+x", true}, {"alt+f2", true},
      {"alt+space", true}, {"super", true}, {"win", true}, {"ctrl+alt+f1", true}, {"ctrl+alt+F7", true},
      {"alt+ctrl+f12", true}, {"ctrl+shift+esc", true}, {"Shift+Ctrl+Escape", true}, {"ctrl+alt+del", true},
      {"Alt+Ctrl+Delete", true}, {"control+option+del", true},
      {"ctrl+t", false}, {"alt+t", false}, {"ctrl+alt+shift+t", false}, {"ctrl+super+t", false}, {"shift+win+r", false},
      {"ctrl+r", false}, {"f2", false}, {"ctrl+f2", false}, {"shift+alt+f2", false}, {"ctrl+alt+f13", false},
      {"alt+f1", false}, {"ctrl+alt+esc", false}, {"ctrl+space", false}, {"enter", false}, {"shift", false},
      {"super+a", false}, {"alt+tab", false}, {"shift+esc", false}, {"ctrl+esc", false}, {"ctrl+alt+shift+esc", false},
      {"ctrl+del", false}, {"alt+del", false}, {"ctrl+alt+shift+del", false}, {"ctrl+shift+del", false},
  };
  for (const auto& [chord, opens] : rows) {
    const auto parsed = parse_key_chord(chord).value();
    EXPECT_EQ(opens_system_prompt(parsed), opens) << chord;
    // The system shortcuts are the union of two rules. "alt+tab" shows why both are needed: its
    // row says false for a prompt, yet it is a system shortcut because it switches apps.
    EXPECT_EQ(is_system_shortcut(parsed), opens || is_app_switch_shortcut(parsed)) << chord;
  }
  // The table samples a few of these keys; the loop covers the whole range from F1 to F12.
  for (int f = 1; f <= 12; ++f)
    EXPECT_TRUE(opens_system_prompt(parse_key_chord("ctrl+alt+f" + std::to_string(f)).value())) << f;
}

TEST(KeyChord, ChordsThatOpenAnEditorsTerminal) {
  // The backquote needs Ctrl, with or without Shift, and "c" needs Shift together with Ctrl or
  // Cmd. Alt in the chord defeats both, and plain copy chords stay allowed.
  const std::vector<std::pair<std::string_view, bool>> rows = {
      {"ctrl+`", true},  {"Ctrl+Shift+`", true}, {"ctrl+~", true},  {"ctrl+shift+c", true}, {"cmd+shift+c", true},
      {"shift+ctrl+c", true}, {"`", false}, {"alt+`", false}, {"ctrl+alt+`", false}, {"ctrl+c", false},
      {"cmd+c", false}, {"ctrl+alt+c", false}, {"shift+c", false},
  };
  for (const auto& [chord, opens] : rows)
    EXPECT_EQ(opens_editor_terminal(parse_key_chord(chord).value()), opens) << chord;
}

TEST(ToolAnswers, SuccessAppsAndRefs) {
  // Only the JSON boolean true in an object's "ok" counts as success; the string "true", the
  // number 1 and an array are all failures.
  EXPECT_TRUE(desktop_result_ok(j(R"({"ok":true})")));
  EXPECT_FALSE(desktop_result_ok(j(R"({"ok":"true"})")));
  EXPECT_FALSE(desktop_result_ok(j(R"({"ok":1})")));
  EXPECT_FALSE(desktop_result_ok(j(R"([true])")));
  auto apps = apps_from_answer(j(
      R"({"ok":true,"data":{"apps":[{"name":"A","pid":1,"bundle_id":null},{"name":"B","pid":12.0},{"pid":3},{"name":"C","pid":4,"bundle_id":"c.id"}]}})"));
  // Two of the four entries are dropped: "B" because its pid is written 12.0 rather than as an
  // integer, and the third because it has no name. A null bundle id reads as absent.
  EXPECT_EQ(apps, (std::vector<AppRecord>{{"A", std::nullopt, 1}, {"C", "c.id", 4}}));
  EXPECT_TRUE(app_matches(apps[1], "C.ID"));
  // Case is ignored for ASCII letters only, so these two accented forms remain different names.
  EXPECT_FALSE(app_matches({"É", std::nullopt, 1}, "é"));
  std::vector<std::string> refs;
  // Strings under both "ref_id" and "ref" are collected at any depth, in document order. The
  // number 3 is skipped, but the search still goes on into its sibling "x".
  collect_element_refs(j(R"({"ref_id":"@s:1","ref":"@s:2","kids":[{"ref":3,"x":{"ref":"@t:4"}}]})"), refs);
  EXPECT_EQ(refs, (std::vector<std::string>{"@s:1", "@s:2", "@t:4"}));
}

TEST(ToolAnswers, RefMemoryKeepsTheLast64Snapshots) {
  SnapshotRefs memory;
  const AppRecord first{"First", std::nullopt, 1}, second{"Second", std::nullopt, 2};
  memory.remember(first, j(R"({"ref":"@s0:e1"})"));
  memory.remember(second, j(R"({"ref":"@s0:e2"})"));
  // The second answer reuses snapshot s0 under another app. Its new ref e2 is remembered, but it
  // belongs to the app that s0 was first stored with.
  EXPECT_EQ(memory.app_of("@s0:e2"), first);  // one snapshot keeps its first app
  // Knowing the snapshot is not enough: e3 was never in an answer, so it has no app. A ref without
  // its leading "@" is not found either.
  EXPECT_FALSE(memory.app_of("@s0:e3"));
  EXPECT_FALSE(memory.app_of("s0:e1"));
  // With s0 already stored, 64 more snapshots make 65, one over the limit, so the oldest is
  // dropped and s64 is still there.
  for (int i = 1; i <= 64; ++i) memory.remember(second, j(R"({"ref":"@s)" + std::to_string(i) + R"(:e1"})"));
  EXPECT_EQ(memory.size(), 64u);
  EXPECT_FALSE(memory.app_of("@s0:e1"));
  EXPECT_EQ(memory.app_of("@s64:e1"), second);
}

TEST(ComputerUseErrorText, InsertedValues) {
  EXPECT_EQ(ComputerUseError::in_use("agent-a").text(),
            "Computer Use is in use by another agent (agent-a). Try again when it is done.");
  EXPECT_EQ(ComputerUseError::off_limits("xterm", std::string(terminal_reason)).text(),
            "xterm is off limits to Computer Use: a terminal would run commands outside the agent's sandbox and "
            "approvals. Nothing was sent. Ask the user to do this step themselves, or switch to another app first.");
  auto miss = ComputerUseError::of(ComputerUseError::Kind::ClickMiss);
  // The distance is rounded to a whole pixel for the text, so 9.6 reads as 10.
  miss.distance = 9.6;
  EXPECT_NE(miss.text().find("The last click, 10 px from here"), std::string::npos);
  auto perm = ComputerUseError::of(ComputerUseError::Kind::PermissionMissing);
  perm.permission = Permission::ScreenRecording;
  EXPECT_NE(perm.text().find("Screen Recording permission, so nothing was captured"), std::string::npos);
  EXPECT_NE(perm.text().find("Privacy & Security → Screen & System Audio Recording"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::computer_use
