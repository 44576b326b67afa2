/*
 * Works out which pull requests a command created by reducing the command line to word lists and
 * then reading URLs out of the output. simple_commands passes the text through unwrap_shell,
 * drop_heredoc_bodies and normalise before cutting it at separators. That order matters: a
 * here-document's delimiter may itself be quoted, and normalise erases quoted text, so the bodies
 * have to go first. find_created_pull_requests then classifies the word lists with is_create and
 * is_query, and gives up with an empty list where the two texts leave doubt. Many helpers return
 * views, so the text they were given must outlive the result.
 */
#include "proto/pull_requests.hpp"

#include <algorithm>
#include <charconv>

#include "base/text/unicode.hpp"

namespace tessarin::proto {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; }

// Gives one part more than there are separators: empty text yields one empty part, and "a//b"
// split at "/" yields "a", "" and "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text::is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !text::is_ascii_space(text[i])) ++i;
    // Trailing white space leaves start equal to i at the end of the text, and this test keeps
    // that from adding an empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view last_path_component(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// ---- Stage 1: a shell's -c script, with one layer of quoting removed ----

std::string unquote_once(std::string_view script) {
  std::string out;
  enum { Outside, Single, Double } state = Outside;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    switch (state) {
      case Outside:
        if (c == '\'') state = Single;
        else if (c == '"') state = Double;
        else if (c == '\\') {
          // The backslash goes and the character after it is kept literally, even a quote; a lone
          // backslash at the very end disappears.
          if (i + 1 < script.size()) out += script[++i];
        } else out += c;
        break;
      case Single:
        if (c == '\'') state = Outside;
        else out += c;
        break;
      case Double:
        if (c == '"') state = Outside;
        else if (c == '\\' && i + 1 < script.size()) {
          const char next = script[i + 1];
          // Inside double quotes a backslash is removed only before these four characters, so \"
          // becomes a plain quote that normalise sees later, while \n stays as two characters.
          if (next == '"' || next == '$' || next == '`' || next == '\\') {
            out += next;
          } else {
            out += c;
            out += next;
          }
          ++i;
        } else out += c;
        break;
    }
  }
  return out;
}

// Example: "/bin/bash -lc 'gh pr create'" gives the program "/bin/bash", the flag "-lc" and the
// quoted script, and returns "gh pr create". Any other shape, such as a shell with a further
// option before -c, comes back unchanged.
std::string unwrap_shell(std::string_view command) {
  std::string_view rest = command;
  while (!rest.empty() && text::is_ascii_space(rest.front())) rest.remove_prefix(1);
  auto take_word = [&]() -> std::string_view {
    std::size_t end = 0;
    while (end < rest.size() && !text::is_ascii_space(rest[end])) ++end;
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    while (!rest.empty() && text::is_ascii_space(rest.front())) rest.remove_prefix(1);
    return word;
  };
  // Each call consumes from rest, so program, flag and script have to be taken in this order.
  const std::string_view program = take_word();
  const std::string_view flag = take_word();
  const std::string_view script = rest;
  static constexpr std::string_view shells[] = {"bash", "dash", "zsh", "ksh", "sh"};
  const bool is_shell = std::ranges::find(shells, last_path_component(program)) != std::end(shells);
  if (!program.empty() && !flag.empty() && !script.empty() && is_shell && (flag == "-c" || flag == "-lc"))
    return unquote_once(script);
  return std::string(command);
}

// The delimiter of a here-document opened on this line, or empty.
std::string_view heredoc_delimiter(std::string_view line) {
  const auto at = line.rfind("<<");
  // For a here-string "<<<", rfind lands on the last two signs and finds another "<" before them,
  // so no body is dropped.
  if (at == std::string_view::npos || (at > 0 && line[at - 1] == '<')) return {};
  // Strips the dash, blanks and opening quote in turn, so "<<-'EOF'" and "<< EOF" both give "EOF".
  std::string_view rest = line.substr(at + 2);
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  while (!rest.empty() && text::is_ascii_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && (is_ascii_alnum(rest[end]) || rest[end] == '_')) ++end;
  return rest.substr(0, end);
}

std::string drop_heredoc_bodies(std::string_view text) {
  std::string out;
  const auto lines = split(text, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!out.empty() || i > 0) out += '\n';
    out += lines[i];
    const std::string_view delimiter = heredoc_delimiter(lines[i]);
    if (delimiter.empty()) continue;
    std::size_t j = i + 1;
    while (j < lines.size() && text::trim_ascii(lines[j]) != delimiter) ++j;
    i = j;  // the body and its closing line are dropped
  }
  return out;
}

// ---- Stage 2: quoting normalised, substitutions in double quotes kept ----

// The end of a "$(" substitution whose text starts at `i` (just after the
// "("): the index of its matching ")", or the end of the text when it is
// left open. Parentheses nest; quotes inside it are honoured, and inside its
// double quotes "\\" escapes the next character.
std::size_t substitution_end(std::string_view text, std::size_t i) {
  // Starts at 1 for the parenthesis already passed. For "a (b) c) d" read from 0, the depth goes
  // 1, 2, 1, 0 and the result is 7.
  int depth = 1;
  enum { Outside, Single, Double } state = Outside;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (state == Single) {
      if (c == '\'') state = Outside;
    } else if (state == Double) {
      // This may step past the end after a final backslash; the loop then stops and the text's
      // size is returned.
      if (c == '\\') ++i;
      else if (c == '"') state = Outside;
    } else {
      if (c == '\'') state = Single;
      else if (c == '"') state = Double;
      else if (c == '(') ++depth;
      else if (c == ')' && --depth == 0) return i;
    }
  }
  return text.size();
}

// One level of normalisation: `text` with quoting normalised into `out`;
// the substitutions met inside double quotes (views into `text`) are added
// to `substitutions` in order.
void normalise_level(std::string_view text, std::string& out, std::vector<std::string_view>& substitutions) {
  enum { Outside, Single, Double } state = Outside;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "#" opens a comment only at the start of a word, so "a#b" is kept whole. The line feed
    // after a comment is left in place, because it still has to end the command.
    if (state == Outside) {
      if (c == '\'' || c == '"') {
        // The empty pair stands in for the quoted text, so an argument still counts as a word
        // while separators inside it cannot split the command: --title "a; b" becomes --title ''.
        out += "''";
        state = c == '\'' ? Single : Double;
      } else if (c == '\\') {
        // Skips the escaped character too, which joins continued lines: a backslash before a line
        // feed removes both, and the options on the next line stay with their command.
        ++i;
      } else if (c == '#' && (i == 0 || text::is_ascii_space(text[i - 1]) || text[i - 1] == ';' || text[i - 1] == '&' ||
                              text[i - 1] == '|' || text[i - 1] == '(')) {
        while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      } else {
        out += c;
      }
    } else if (state == Single) {
      if (c == '\'') state = Outside;
    } else {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        state = Outside;
      } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
        const std::size_t body = i + 2;
        const std::size_t close = substitution_end(text, body);
        substitutions.push_back(text.substr(body, close - body));
        // Resumes after the closing parenthesis, still inside the double quotes; an unclosed
        // substitution ends the loop.
        i = close;
      }
    }
  }
}

// Each level's output is followed by its substitutions, each after a line
// feed and normalised the same way, depth first. Walked with an explicit
// stack: agents' commands are outside text, and nesting must not be able to
// exhaust the call stack.
std::string normalise(std::string_view text) {
  std::string out;
  std::vector<std::string_view> pending{text};
  std::vector<std::string_view> found;
  bool first = true;
  while (!pending.empty()) {
    const std::string_view level = pending.back();
    pending.pop_back();
    if (!first) out += '\n';
    first = false;
    // normalise_level appends, so the views of the previous level have to be cleared first.
    found.clear();
    normalise_level(level, out, found);
    // Pushed in reverse, so that the first substitution is popped first and its own nested ones
    // come before its next sibling.
    pending.insert(pending.end(), found.rbegin(), found.rend());
  }
  return out;
}

// ---- Stage 3: simple commands ----

bool is_assignment(std::string_view word) {
  const auto eq = word.find('=');
  // The name before "=" must be letters, digits or underscores, so "GH_REPO=x" counts but
  // "--title=x" does not.
  if (eq == std::string_view::npos || eq == 0) return false;
  return std::ranges::all_of(word.substr(0, eq), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

void strip_wrappers(std::vector<std::string>& words) {
  static constexpr std::string_view wrappers[] = {"!",    "do",   "if",   "env",   "time",  "sudo",  "exec",
                                                  "then", "else", "elif", "nohup", "while", "until", "command"};
  // Example: "sudo timeout 30 A=1 gh pr create" moves drop to 1, 3 and 4, leaving "gh pr create".
  std::size_t drop = 0;
  while (drop < words.size()) {
    const std::string& first = words[drop];
    if (first == "timeout") {
      // Skips the duration as well; the minimum keeps the erase in range when "timeout" is the
      // last word.
      drop = std::min(words.size(), drop + 2);
    } else if (std::ranges::find(wrappers, first) != std::end(wrappers) || is_assignment(first)) {
      ++drop;
    } else {
      break;
    }
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(drop));
}

bool is_gh(const std::vector<std::string>& words) {
  return !words.empty() && last_path_component(words[0]) == "gh";
}

bool is_query(const std::vector<std::string>& words) {
  if (!is_gh(words) || words.size() < 2) return false;
  // Any "gh api" call counts as a query, whatever its arguments.
  if (words[1] == "api") return true;
  if (words.size() < 3) return false;
  return (words[1] == "search" && words[2] == "prs") || (words[1] == "pr" && (words[2] == "status" || words[2] == "list"));
}

// Whether `number` appears as a whole run of ASCII letters and digits in `word`.
bool mentions_number(std::string_view word, std::string_view number) {
  // Compares whole runs, so "42" is found in "pull/42" and "#42" but not in "142" or "v42".
  std::size_t i = 0;
  while (i < word.size()) {
    if (!is_ascii_alnum(word[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < word.size() && is_ascii_alnum(word[i])) ++i;
    if (word.substr(start, i - start) == number) return true;
  }
  return false;
}

}  // namespace

std::optional<PullRequestRef> parse_pull_request_url(std::string_view text) {
  text = text::trim(text);
  if (!text.starts_with(github_web_prefix) || text.size() <= github_web_prefix.size()) return std::nullopt;
  std::string_view rest = text.substr(github_web_prefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto parts = split(rest, '/');
  if (parts.size() < 4) return std::nullopt;
  for (std::size_t i = 0; i < 2; ++i)
    if (parts[i].empty() || !std::ranges::all_of(parts[i], is_name_char)) return std::nullopt;
  if (parts[2] != "pull") return std::nullopt;
  std::string_view digits = parts[3];
  // std::from_chars does not accept a leading plus sign, so one is removed here.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number too large for 64 bits sets ec and is refused, as is zero.
  if (ec != std::errc() || end != digits.data() + digits.size() || number == 0) return std::nullopt;
  std::string repo = std::string(parts[0]) + "/" + std::string(parts[1]);
  // Rebuilt from the parsed number, so "/pull/007/files" and "/pull/7" give the same URL and
  // compare equal.
  std::string url = std::string(github_web_prefix) + repo + "/pull/" + std::to_string(number);
  return PullRequestRef{std::move(repo), std::move(url), number};
}

namespace gh {

bool is_create(const std::vector<std::string>& words) {
  if (words.size() < 3 || !is_gh(words) || words[1] != "pr" || words[2] != "create") return false;
  return std::ranges::none_of(words, [](const std::string& w) { return w == "-h" || w == "--help" || w == "--dry-run"; });
}

std::vector<std::vector<std::string>> simple_commands(std::string_view command) {
  const std::string normalised = normalise(drop_heredoc_bodies(unwrap_shell(command)));
  std::vector<std::vector<std::string>> commands;
  std::size_t start = 0;
  // Runs one step past the end so that a last command without a separator is still collected. In
  // "a && b" the piece between the two "&" is empty and adds nothing.
  for (std::size_t i = 0; i <= normalised.size(); ++i) {
    if (i < normalised.size() && std::string_view(";&|(){}`\n").find(normalised[i]) == std::string_view::npos)
      continue;
    auto words = split_words(std::string_view(normalised).substr(start, i - start));
    strip_wrappers(words);
    if (!words.empty()) commands.push_back(std::move(words));
    start = i + 1;
  }
  return commands;
}

std::vector<PullRequestRef> find_created_pull_requests(std::string_view command, std::string_view output) {
  const auto commands = simple_commands(command);
  const auto creates = static_cast<std::size_t>(std::ranges::count_if(commands, is_create));
  // A single query anywhere discards the whole result, since the URLs printed may belong to
  // existing pull requests.
  if (creates == 0 || std::ranges::any_of(commands, is_query)) return {};

  // These views point into commands, which stays unchanged until the function returns.
  std::vector<std::string_view> other_words;
  for (const auto& words : commands)
    if (!is_create(words))
      for (const auto& w : words) other_words.push_back(w);

  std::vector<PullRequestRef> found;
  for (std::string_view line : split(output, '\n')) {
    line = text::trim(line);
    if (text::find_white_space(line) != std::string_view::npos) continue;
    auto ref = parse_pull_request_url(line);
    if (!ref) continue;
    const std::string number = std::to_string(ref->number);
    // A number named by another command, as in "gh pr view 42", marks a pull request that was
    // known beforehand.
    if (std::ranges::any_of(other_words, [&](std::string_view w) { return mentions_number(w, number); })) continue;
    if (std::ranges::any_of(found, [&](const PullRequestRef& r) { return r.url == ref->url; })) continue;
    found.push_back(std::move(*ref));
  }
  // With one create and two URLs nothing tells which is new, so none is reported; fewer URLs than
  // creates is accepted.
  if (found.size() > creates) return {};
  return found;
}

bool is_literal_word(std::string_view word) {
  // The empty test must come first, as front() on an empty view is undefined.
  if (word.empty() || word.front() == '~' || word.front() == '-') return false;
  return word.find_first_of("$'`*") == std::string_view::npos;
}

}  // namespace gh

}  // namespace tessarin::proto
