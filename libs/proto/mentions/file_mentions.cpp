/*
 * Recognises file links by decoding the destination into a checked relative path, then rebuilding
 * the link from that path and comparing it with the source. The label is never read by itself: it
 * has to equal the escaped last path component. The same builder, link_form, serves both
 * directions, with the scheme for recognition and with an empty one for the expanded text.
 */
#include "proto/mentions/file_mentions.hpp"

#include <optional>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "proto/mentions/link_text.hpp"
#include "proto/mentions/markdown_links.hpp"
#include "proto/mentions/rebuild.hpp"

namespace tessarin::proto::file_mentions {

namespace {

struct DecodedPath {
  std::string path;
  std::string name;
  bool is_dir = false;
};

// A relative project path: no leading "/", no backslash, no control
// character, and no empty, "." or ".." component.
std::optional<DecodedPath> read_body(std::string_view body) {
  // Decoding comes before the path checks so that they see the real characters: "%2E%2E/x" becomes
  // "../x" and is refused.
  auto decoded = mentions::percent_decode(body);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  DecodedPath out;
  out.path = std::move(*decoded);
  if (out.path.empty()) return std::nullopt;
  // Only one trailing slash is taken as the folder mark. "src//" leaves "src/", whose last
  // component is empty, so it is refused below.
  if (out.path.back() == '/') {
    out.path.pop_back();
    out.is_dir = true;
    if (out.path.empty()) return std::nullopt;
  }
  if (out.path.front() == '/' || out.path.find('\\') != std::string::npos) return std::nullopt;
  for (std::size_t pos = 0; pos < out.path.size();) {
    auto cp = text::code_point_at(out.path, pos);
    if (text::is_control(cp.value)) return std::nullopt;
    pos += cp.size;
  }
  std::string_view rest = out.path;
  std::string_view component;
  // For "src/a.cpp" the loop checks "src", then "a.cpp", and stops with component holding the last
  // part, which becomes the name.
  while (true) {
    const auto slash = rest.find('/');
    component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  out.name = std::string(component);
  return out;
}

// The trailing slash removed by read_body is put back for a folder, so the rebuilt link can match
// its source.
std::string link_form(const FileMention& m, std::string_view scheme_text) {
  return "[" + mentions::escape_link_text(m.name) + "](" + std::string(scheme_text) +
         mentions::encode_file_path(m.is_dir ? m.path + "/" : m.path) + ")";
}

}  // namespace

std::vector<FileMention> find(std::string_view prompt) {
  std::vector<FileMention> found;
  if (prompt.find(scheme) == std::string_view::npos) return found;
  for (auto& link : mentions::markdown_links(prompt)) {
    std::string_view destination = link.destination;
    if (!destination.starts_with(scheme)) continue;
    auto body = read_body(destination.substr(scheme.size()));
    if (!body) continue;
    FileMention mention{std::move(body->name), std::move(body->path), link.start, link.end, body->is_dir};
    const std::string canonical = link_form(mention, scheme);
    const std::string_view source = prompt.substr(link.start, link.end - link.start);
    // Backticks may be unescaped in the label, so both "[a\`b]" and "[a`b]" are accepted. The path
    // is unaffected, since encoding turns a backtick into "%60".
    if (source != canonical && source != mentions::relax_backticks(canonical)) continue;
    found.push_back(std::move(mention));
  }
  return found;
}

std::string expand(std::string_view prompt) {
  const auto found = find(prompt);
  if (found.empty()) return std::string(prompt);
  // Links are written anew, so one accepted with bare backticks comes out with them escaped.
  return mentions::rebuild(prompt, found, [](const FileMention& m) { return link_form(m, ""); });
}

}  // namespace tessarin::proto::file_mentions
