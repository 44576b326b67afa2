// The terminal methods' params (OpenTerminal, CloseTerminal,
// SubscribeTerminal, WriteTerminal, ResizeTerminal) and the items of a
// SubscribeTerminal stream (`TerminalEvent`, tag "type": "data" or "exit").
// Sizes are read over the whole u16 range; the terminal clamps them.
//
// Plain values with their JSON form declared once here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::api {

// A chat id "space-canvas:" and a space id stands for that space.
struct OpenTerminalParams {
  std::string chat_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
};
TESSARIN_JSON_RECORD(OpenTerminalParams, "OpenTerminalParams", (chat_id, "chatId", required),
                     (cols, "cols", required), (rows, "rows", required), (cwd, "cwd", default_absent));

// The prefix of a space's canvas chat id: "space-canvas:" and the space id.
inline constexpr std::string_view canvas_chat_prefix = "space-canvas:";

// The space a canvas chat id names; none for any other chat id.
inline std::optional<std::string_view> canvas_space_of(std::string_view chat_id) {
  if (!chat_id.starts_with(canvas_chat_prefix) || chat_id.size() == canvas_chat_prefix.size()) return std::nullopt;
  return chat_id.substr(canvas_chat_prefix.size());
}

// The folder text a terminal starts in: its cwd unless blank or "~", else
// the chat's own folder (`chat_cwd`), else a canvas chat's space folder
// (`canvas_folder`), else "~". The arm and the bound check both read it so.
inline std::string terminal_folder_text(const OpenTerminalParams& p, const std::optional<std::string>& chat_cwd,
                                        const std::optional<std::string>& canvas_folder) {
  if (p.cwd && !text::trim(*p.cwd).empty() && *p.cwd != "~") return *p.cwd;
  if (chat_cwd && !chat_cwd->empty()) return *chat_cwd;
  if (canvas_folder) return *canvas_folder;
  return "~";
}

struct TerminalIdParams {
  std::string terminal_id;
};
TESSARIN_JSON_RECORD(TerminalIdParams, "TerminalIdParams", (terminal_id, "terminalId", required));

// Absent `after_seq` counts as 0: the whole kept output.
struct SubscribeTerminalParams {
  std::string terminal_id;
  std::optional<std::uint64_t> after_seq;
};
TESSARIN_JSON_RECORD(SubscribeTerminalParams, "SubscribeTerminalParams", (terminal_id, "terminalId", required),
                     (after_seq, "afterSeq", default_absent));

// `data` is canonical padded Base64 of the input; any other text is the
// input itself (see `decode_terminal_input` in the engine).
struct WriteTerminalParams {
  std::string terminal_id;
  std::string data;
};
TESSARIN_JSON_RECORD(WriteTerminalParams, "WriteTerminalParams", (terminal_id, "terminalId", required),
                     (data, "data", required));

struct ResizeTerminalParams {
  std::string terminal_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
TESSARIN_JSON_RECORD(ResizeTerminalParams, "ResizeTerminalParams", (terminal_id, "terminalId", required),
                     (cols, "cols", required), (rows, "rows", required));

namespace terminal_event {

// One batch of output, as padded Base64.
struct Data {
  std::uint64_t seq = 0;
  std::string data;
  friend bool operator==(const Data&, const Data&) = default;
};
TESSARIN_JSON_RECORD(Data, "Data", (seq, "seq", required), (data, "data", required));

// The shell's exit status (1 for an end by a signal); always the last event.
struct Exit {
  std::uint64_t seq = 0;
  std::int32_t exit_code = 0;
  friend bool operator==(const Exit&, const Exit&) = default;
};
TESSARIN_JSON_RECORD(Exit, "Exit", (seq, "seq", required), (exit_code, "exitCode", required));

}  // namespace terminal_event

struct TerminalEvent : std::variant<terminal_event::Data, terminal_event::Exit> {
  using variant::variant;
};
TESSARIN_JSON_UNION(TerminalEvent, "TerminalEvent", "type", (terminal_event::Data, "data"),
                    (terminal_event::Exit, "exit"));

}  // namespace tessarin::api
