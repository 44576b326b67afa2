#include "engine/computer_use/key_chord.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::computer_use {

namespace {

std::optional<Modifier> modifier_word(std::string_view w) {
  if (w == "ctrl" || w == "control") return Modifier::Ctrl;
  if (w == "shift") return Modifier::Shift;
  if (w == "alt" || w == "option") return Modifier::Alt;
  if (w == "cmd" || w == "win" || w == "meta" || w == "super" || w == "windows" || w == "command")
    return Modifier::Meta;
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, NamedKey>, 33> key_words = {{
    {"enter", NamedKey::Enter}, {"return", NamedKey::Enter}, {"tab", NamedKey::Tab},
    {"esc", NamedKey::Escape}, {"escape", NamedKey::Escape}, {"backspace", NamedKey::Backspace},
    {"del", NamedKey::Delete}, {"delete", NamedKey::Delete}, {"ins", NamedKey::Insert},
    {"insert", NamedKey::Insert}, {"home", NamedKey::Home}, {"end", NamedKey::End},
    {"pgup", NamedKey::PageUp}, {"pageup", NamedKey::PageUp}, {"page_up", NamedKey::PageUp},
    {"pgdn", NamedKey::PageDown}, {"pagedown", NamedKey::PageDown}, {"page_down", NamedKey::PageDown},
    {"left", NamedKey::Left}, {"arrowleft", NamedKey::Left}, {"right", NamedKey::Right},
    {"arrowright", NamedKey::Right}, {"up", NamedKey::Up}, {"arrowup", NamedKey::Up},
    {"down", NamedKey::Down}, {"arrowdown", NamedKey::Down}, {"space", NamedKey::Space},
    {"prtsc", NamedKey::PrintScreen}, {"printscreen", NamedKey::PrintScreen}, {"capslock", NamedKey::CapsLock},
    {"menu", NamedKey::ContextMenu}, {"apps", NamedKey::ContextMenu}, {"contextmenu", NamedKey::ContextMenu},
}};

// "f" and 1 to 24, read as an unsigned 8-bit decimal ("+" and leading zeros allowed).
std::optional<std::uint8_t> function_number(std::string_view w) {
  if (!w.starts_with('f')) return std::nullopt;
  w.remove_prefix(1);
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  for (char c : w) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  if (value < 1 || value > 24) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The chord's modifiers are exactly `wanted`, in any order (a chord names
// each modifier once).
bool modifiers_are(const KeyChord& chord, std::initializer_list<Modifier> wanted) {
  return chord.modifiers.size() == wanted.size() &&
         std::all_of(wanted.begin(), wanted.end(), [&](Modifier m) {
           return std::find(chord.modifiers.begin(), chord.modifiers.end(), m) != chord.modifiers.end();
         });
}

bool is_character(const KeyChord& chord, std::string_view text) {
  const auto* c = std::get_if<Character>(&chord.key);
  return c && c->text == text;
}

}  // namespace

Checked<KeyChord> parse_key_chord(std::string_view given) {
  auto refuse = [&] {
    return std::unexpected(fmt::format(
        "`{}` is not a key or chord. Examples: enter, escape, tab, ctrl+s, alt+f4, shift+tab, ctrl+shift+esc, win+r, "
        "f5, pagedown, a.",
        given));
  };
  const auto trimmed = text::trim(given);
  if (trimmed.empty()) return refuse();
  KeyChord chord{{}, text::ascii_lower(trimmed), Named{NamedKey::Enter}};
  std::vector<std::string_view> parts;
  std::string_view rest = chord.text;
  for (;;) {
    const auto plus = rest.find('+');
    parts.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) return refuse();
  auto add = [&](Modifier m) {
    if (std::find(chord.modifiers.begin(), chord.modifiers.end(), m) == chord.modifiers.end())
      chord.modifiers.push_back(m);
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier_word(parts[i]);
    if (!m) return refuse();
    add(*m);
  }
  const auto last = parts.back();
  if (auto m = modifier_word(last)) {
    chord.key = ModifierKey{*m};
    return chord;
  }
  for (auto [word, key] : key_words)
    if (word == last) {
      chord.key = Named{key};
      return chord;
    }
  if (last == "plus") {
    chord.key = Character{"+"};
    return chord;
  }
  if (auto f = function_number(last)) {
    chord.key = Named{NamedKey::Function, *f};
    return chord;
  }
  if (text::char_count(last) == 1) {
    chord.key = Character{std::string(last)};
    return chord;
  }
  return refuse();
}

bool is_app_switch_shortcut(const KeyChord& chord) {
  using M = std::vector<Modifier>;
  const auto* named = std::get_if<Named>(&chord.key);
  if (!named) return false;
  if (named->key == NamedKey::Tab)
    return chord.modifiers == M{Modifier::Meta} || chord.modifiers == M{Modifier::Meta, Modifier::Shift} ||
           modifiers_are(chord, {Modifier::Alt}) || modifiers_are(chord, {Modifier::Alt, Modifier::Shift});
  if (named->key == NamedKey::Space) return chord.modifiers == M{Modifier::Meta};
  return false;
}

bool opens_system_prompt(const KeyChord& chord) {
  using enum Modifier;
  if (const auto* m = std::get_if<ModifierKey>(&chord.key))
    return m->modifier == Meta && (chord.modifiers.empty() || modifiers_are(chord, {Meta}));
  if (is_character(chord, "t")) return modifiers_are(chord, {Ctrl, Alt}) || modifiers_are(chord, {Meta});
  if (is_character(chord, "r") || is_character(chord, "x")) return modifiers_are(chord, {Meta});
  const auto* named = std::get_if<Named>(&chord.key);
  if (!named) return false;
  switch (named->key) {
    case NamedKey::Enter: return modifiers_are(chord, {Meta});
    case NamedKey::Space: return modifiers_are(chord, {Alt});
    case NamedKey::Escape: return modifiers_are(chord, {Ctrl, Shift});
    case NamedKey::Delete: return modifiers_are(chord, {Ctrl, Alt});
    case NamedKey::Function:
      if (named->number == 2 && modifiers_are(chord, {Alt})) return true;
      return named->number <= 12 && modifiers_are(chord, {Ctrl, Alt});
    default: return false;
  }
}

bool is_system_shortcut(const KeyChord& chord) { return is_app_switch_shortcut(chord) || opens_system_prompt(chord); }

std::string system_shortcut_refusal(const KeyChord& chord) {
  return fmt::format("{} is a system shortcut, which leaves the app. Nothing was sent.", chord.text);
}

bool opens_editor_terminal(const KeyChord& chord) {
  using enum Modifier;
  if (is_character(chord, "`") || is_character(chord, "~"))
    return modifiers_are(chord, {Ctrl}) || modifiers_are(chord, {Ctrl, Shift});
  if (is_character(chord, "c")) return modifiers_are(chord, {Ctrl, Shift}) || modifiers_are(chord, {Meta, Shift});
  return false;
}

}  // namespace tessarin::engine::computer_use
