/*
 * Checks a page and its images and builds the single string that can be shown without a network.
 * prepare_page drives the rest: it resolves each path inside the folder, reads it under the size
 * limit, turns each image into a data URL, swaps those in for the `asset:` references, then scans
 * the finished markup for remote loads. The order matters, because the scan and the last size
 * check must see the page as it will be sent. Helpers report failures as ReadError values, and the
 * page and its assets word them separately. Nothing is kept between calls.
 */
#include "mcp/tools/html_page.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "base/bytes/base64.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "proto/agent_vocabulary.hpp"

namespace tessarin::mcp::html {

namespace {

// The page-too-large text (the size rounded up to a tenth of a MiB).
std::string too_large(std::size_t bytes) {
  // Adding one less than a MiB before dividing rounds up, so a page just over the limit never
  // prints as 4.0. 4194305 bytes gives 42991625 / 1048576 = 41, shown as 4.1 MiB.
  const auto tenths = (static_cast<std::uint64_t>(bytes) * 10 + 1024 * 1024 - 1) / (1024 * 1024);
  return fmt::format(
      "This page is {}.{} MiB with its assets inlined; the limit is {} MiB. Use smaller images or fewer libraries.",
      tenths / 10, tenths % 10, 4);
}

// Kinds of failure shared by the page file and the assets; page_read_message and
// asset_read_message give each its own wording.
enum class ReadFailure { Io, NotAFile, Outside, TooLarge };
// `system` is filled only for Io and `size` only for TooLarge; the other kinds leave both at their
// defaults.
struct ReadError {
  ReadFailure kind = ReadFailure::Io;
  std::string system;
  std::uint64_t size = 0;
};

// Folds resolve_inside's two error types into a ReadError, so that resolving and reading fail in
// the same shape. A path that doesn't exist fails while it is resolved and comes out as Io with
// the system's text.
std::expected<std::filesystem::path, ReadError> resolved_inside(const std::filesystem::path& folder,
                                                                std::string_view path) {
  auto resolved = resolve_inside(folder, path);
  if (resolved) return std::move(*resolved);
  if (const auto* ec = std::get_if<std::error_code>(&resolved.error()))
    return std::unexpected(ReadError{ReadFailure::Io, ec->message(), 0});
  return std::unexpected(ReadError{ReadFailure::Outside, {}, 0});
}

// At most the limit: the size from the opened file first, then at most
// limit + 1 bytes read.
std::expected<std::string, ReadError> read_limited(const std::filesystem::path& path, std::size_t limit) {
  auto opened = fs::open_regular_file(path, fs::FinalLink::follow);
  if (!opened) {
    if (opened.error().kind == fs::RegularFailure::not_regular) return std::unexpected(ReadError{ReadFailure::NotAFile, {}, 0});
    return std::unexpected(ReadError{ReadFailure::Io, opened.error().error.code().message(), 0});
  }
  const auto size = static_cast<std::uint64_t>(opened->meta.st_size);
  // Refuses a big file before any of it is read.
  if (size > limit) return std::unexpected(ReadError{ReadFailure::TooLarge, {}, size});
  // The one byte past the limit tells a file of exactly the limit from a longer one. It matters
  // when the file grows after its size was taken.
  auto bytes = fs::read_up_to(opened->fd.get(), limit + 1);
  if (!bytes) return std::unexpected(ReadError{ReadFailure::Io, bytes.error().message(), 0});
  if (bytes->size() > limit) return std::unexpected(ReadError{ReadFailure::TooLarge, {}, bytes->size()});
  return std::move(*bytes);
}

std::string page_read_message(std::string_view path, const ReadError& e) {
  switch (e.kind) {
    case ReadFailure::Io: return fmt::format("Can't read {}: {}", path, e.system);
    case ReadFailure::NotAFile: return fmt::format("{} is not a file.", path);
    case ReadFailure::Outside:
      return fmt::format("{} is outside your working directory. Read it yourself and pass it as html.", path);
    case ReadFailure::TooLarge: return too_large(e.size);
  }
  return {};
}

std::string asset_read_message(std::string_view name, std::string_view path, const ReadError& e) {
  switch (e.kind) {
    case ReadFailure::Io: return fmt::format("asset '{}': can't read {}: {}", name, path, e.system);
    case ReadFailure::NotAFile: return fmt::format("asset '{}': {} is not a file.", name, path);
    case ReadFailure::Outside: return asset_outside_message(name, path);
    // Base64 writes 4 characters for every 3 bytes, so the size told is roughly what the image
    // would take inside the page. A file one byte over 4 MiB is reported as 5.4 MiB.
    case ReadFailure::TooLarge: return too_large(e.size / 3 * 4);
  }
  return {};
}

// Leading U+FEFF characters and leading white space removed, in any mix (a
// page of nothing else is empty).
std::string_view without_bom_and_space(std::string_view text) {
  for (;;) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // trim cuts both ends, but only its starting point is used below, so white space at the end of
    // the text stays.
    const auto trimmed = text::trim(text);
    if (trimmed.empty()) return {};
    const auto rest = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
    // A pass that removed nothing ends the loop. Otherwise it goes round again, since a mark may
    // follow the space just removed.
    if (rest.size() == text.size()) return rest;
    text = rest;
  }
}

// The characters the scan accepts in an asset name. They must agree with the names prepare_page
// lets through: a name with any other character would be cut short in the page and never match.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text::starts_with_ignoring_ascii_case(text, prefix);
}

// expat: the root element's namespace and local name.
struct SvgRoot {
  bool seen = false;
  bool svg = false;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto* root = static_cast<SvgRoot*>(data);
  // Only the first element is the root; an svg element nested in some other document must not
  // count.
  if (root->seen) return;
  root->seen = true;
  // With the parser's space separator a name arrives as namespace, space, local name. An svg root
  // without the namespace arrives as plain "svg" and is refused.
  root->svg = std::string_view(name) == "http://www.w3.org/2000/svg svg";
}

bool is_svg(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return false;
  // Entities are never declared, so none is ever expanded.
  if (bytes.find("<!ENTITY") != std::string_view::npos) return false;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // Naming the encoding here overrides whatever the XML declaration says, which fits the UTF-8
  // check above.
  XML_Parser parser = XML_ParserCreateNS("UTF-8", ' ');
  if (!parser) return false;
  SvgRoot root;
  XML_SetUserData(parser, &root);
  XML_SetStartElementHandler(parser, &on_start);
  // The whole text goes in as the final piece, so a document broken anywhere after a good root
  // fails too.
  const bool parsed = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed && root.svg;
}

// The `asset:` references replaced by the assets' data URLs.
std::expected<std::string, std::string> replace_references(const std::string& page,
                                                           const std::map<std::string, std::string>& urls) {
  // One reference to replace: the range [start, end) of the page and a pointer into `urls`, which
  // must outlive the list.
  struct Replacement {
    std::size_t start, end;
    const std::string* url;
  };
  std::vector<Replacement> found;
  // The length of the result, kept up to date as references are found, so that an oversized page
  // is refused before its text is built.
  std::size_t length = page.size();
  std::size_t pos = 0;
  for (;;) {
    auto at = page.find("asset:", pos);
    if (at == std::string::npos) break;
    auto name_start = at + 6;
    auto name_end = name_start;
    while (name_end < page.size() && name_char(page[name_end])) ++name_end;
    pos = name_end;
    std::string_view name(page.data() + name_start, name_end - name_start);
    // Skips a bare "asset:" and one that ends a longer word, as in "myasset:logo".
    if (name.empty() || (at > 0 && name_char(page[at - 1]))) continue;
    // Punctuation after a reference may look like part of its name. For "asset:logo.png." the full
    // name is tried first, then "logo.png", and the last dot stays in the page.
    std::string_view trimmed = name;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == '-' || trimmed.back() == '_'))
      trimmed.remove_suffix(1);
    const std::string* url = nullptr;
    std::size_t end = name_end;
    if (auto it = urls.find(std::string(name)); it != urls.end()) {
      url = &it->second;
    } else if (auto t = urls.find(std::string(trimmed)); !trimmed.empty() && t != urls.end()) {
      url = &t->second;
      end = name_start + trimmed.size();
    }
    if (!url) {
      // An unknown name is an error only where the character before it suggests markup or code,
      // such as a quote, bracket or equals sign. Elsewhere it is taken for prose and left as
      // written.
      const char before = at == 0 ? '\0' : page[at - 1];
      const bool code = at > 0 && (before == '"' || before == '\'' || before == '(' || before == '=' || before == '`');
      if (code) return std::unexpected(fmt::format("The page uses asset:{} but assets has no {}.", trimmed, trimmed));
      continue;
    }
    pos = end;
    // Takes off the reference and adds its URL: in a 100-byte page, an 11-byte reference with a
    // 500-byte URL gives 589.
    length = length - (end - at) + url->size();
    found.push_back({at, end, url});
  }
  if (length > page_limit) return std::unexpected(too_large(length));
  std::string out;
  out.reserve(length);
  std::size_t from = 0;
  // The scan ran forwards and resumed after each match, so the entries are in page order and don't
  // overlap; the copy relies on both.
  for (const auto& r : found) {
    out.append(page, from, r.start - from);
    out += *r.url;
    from = r.end;
  }
  out.append(page, from, std::string::npos);
  return out;
}

// Looks past leading space, byte order marks and complete comments, since a doctype may follow
// them. An unclosed comment counts as no doctype.
bool has_doctype(std::string_view page) {
  auto rest = without_bom_and_space(page);
  while (rest.starts_with("<!--")) {
    auto end = rest.find("-->", 4);
    if (end == std::string_view::npos) return false;
    rest = without_bom_and_space(rest.substr(end + 3));
  }
  return rest.size() >= 9 && starts_with_ci(rest, "<!doctype");
}

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The first remote URL a loading tag names, or none.
std::optional<std::string> remote_load(std::string_view page) {
  // The tags whose src, href or srcset is checked. An ordinary link in an `a` element isn't among
  // them, so a page may still point to the web.
  static constexpr std::array<std::string_view, 7> loading = {"script", "link", "img", "source", "video", "audio", "iframe"};
  // Elements whose content is text to this scan, so markup quoted inside a script or a title isn't
  // taken for a tag.
  static constexpr std::array<std::string_view, 4> raw_text = {"script", "style", "textarea", "title"};
  std::size_t i = 0;
  const auto n = page.size();
  while (i < n) {
    auto lt = page.find('<', i);
    if (lt == std::string_view::npos) return std::nullopt;
    if (page.substr(lt).starts_with("<!--")) {
      // Starting at the opening's own dashes lets "<!-->" count as a whole comment.
      std::size_t search = lt + 2;
      for (;;) {
        auto dashes = page.find("--", search);
        if (dashes == std::string_view::npos) return std::nullopt;
        auto after = page.substr(dashes + 2);
        if (after.starts_with(">")) { i = dashes + 3; break; }
        if (after.starts_with("!>")) { i = dashes + 4; break; }
        // Moves on by one character, not two, so that "--->" still closes: its second and third
        // dashes are the pair before ">".
        search = dashes + 1;
      }
      continue;
    }
    // A tag needs a letter right after "<". End tags, the doctype and a lone "<" in text are
    // stepped over here.
    if (lt + 1 >= n || !((page[lt + 1] >= 'a' && page[lt + 1] <= 'z') || (page[lt + 1] >= 'A' && page[lt + 1] <= 'Z'))) {
      i = lt + 1;
      continue;
    }
    std::size_t p = lt + 1;
    while (p < n && !is_space(page[p]) && page[p] != '/' && page[p] != '>') ++p;
    const auto tag = text::ascii_lower(page.substr(lt + 1, p - lt - 1));
    const bool looks = std::find(loading.begin(), loading.end(), std::string_view(tag)) != loading.end();
    // Holds the first remote value, but the walk goes on to the end of the tag.
    std::optional<std::string> remote;
    while (p < n && page[p] != '>') {
      if (is_space(page[p]) || page[p] == '/') { ++p; continue; }
      auto name_start = p;
      while (p < n && !is_space(page[p]) && page[p] != '/' && page[p] != '=' && page[p] != '>') ++p;
      const auto attr = text::ascii_lower(page.substr(name_start, p - name_start));
      auto q = p;
      while (q < n && is_space(page[q])) ++q;
      std::optional<std::string_view> value;
      if (q < n && page[q] == '=') {
        ++q;
        while (q < n && is_space(page[q])) ++q;
        if (q < n && (page[q] == '"' || page[q] == '\'')) {
          const char quote = page[q];
          auto close = page.find(quote, q + 1);
          // A quote that is never closed takes the rest of the page as its value.
          if (close == std::string_view::npos) close = n;
          value = page.substr(q + 1, close - q - 1);
          // Jumping past the closing quote keeps a ">" inside the value from ending the tag.
          p = close == n ? n : close + 1;
        } else {
          auto v = q;
          while (v < n && !is_space(page[v]) && page[v] != '>') ++v;
          value = page.substr(q, v - q);
          p = v;
        }
      }
      if (looks && !remote && value) {
        if ((attr == "src" || attr == "href") && is_remote_url(*value)) remote = std::string(text::trim(*value));
        else if (attr == "srcset")
          if (auto token = srcset_remote_url(*value)) remote = std::string(*token);
      }
    }
    if (remote) return remote;
    i = p < n ? p + 1 : n;
    // Runs after the attributes were checked, so a script's src is still seen though its text is
    // skipped.
    if (std::find(raw_text.begin(), raw_text.end(), std::string_view(tag)) != raw_text.end()) {
      // Jump over the element's text to its end tag.
      std::size_t search = i;
      for (;;) {
        auto close = page.find("</", search);
        if (close == std::string_view::npos) return std::nullopt;
        // Leaves `i` at the "</", which the main loop then steps over as something other than a
        // start tag.
        if (starts_with_ci(page.substr(close + 2), tag)) { i = close; break; }
        search = close + 2;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::variant<Inside, std::error_code>> resolve_inside(
    const std::filesystem::path& folder, std::string_view path) {
  if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\'))
    return std::unexpected(Inside::Outside);
  std::error_code ec;
  // An absolute path replaces the folder when joined, so the comparison below decides about it.
  // canonical needs the file to exist; a missing one returns the system's error, not Outside.
  auto joined = std::filesystem::canonical(folder / std::filesystem::path(std::string(path)), ec);
  if (ec) return std::unexpected(ec);
  // The folder's own links are resolved too; otherwise a working folder reached through a link
  // would match none of its files.
  auto base = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(ec);
  auto b = base.begin();
  auto j = joined.begin();
  // Compares component by component: /work/ab is outside /work/a, though its text starts the same.
  // The folder itself counts as inside.
  for (; b != base.end(); ++b, ++j)
    if (j == joined.end() || *b != *j) return std::unexpected(Inside::Outside);
  return joined;
}

std::string asset_outside_message(std::string_view name, std::string_view path) {
  return fmt::format("asset '{}': {} is outside your working directory.", name, path);
}

// "//" at the start takes the page's own scheme, so it is remote as well. Relative paths and data:
// URLs are not.
bool is_remote_url(std::string_view value) {
  auto v = text::trim(value);
  return v.starts_with("//") || starts_with_ci(v, "http:") || starts_with_ci(v, "https:");
}

// Splits at white space and strips commas only from the ends of a token, so a data: URL with a
// comma inside stays whole. In "a.png 1x, //b.png 2x" the tokens are a.png, 1x, //b.png and 2x,
// and the third is returned.
std::optional<std::string_view> srcset_remote_url(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_space(value[i])) ++i;
    auto start = i;
    while (i < value.size() && !is_space(value[i])) ++i;
    auto token = value.substr(start, i - start);
    while (!token.empty() && token.front() == ',') token.remove_prefix(1);
    while (!token.empty() && token.back() == ',') token.remove_suffix(1);
    if (!token.empty() && is_remote_url(token)) return token;
  }
  return std::nullopt;
}

std::optional<std::string_view> detect_image_type(std::string_view b) {
  const auto n = b.size();
  if (n >= 16 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) && b.substr(12, 4) == "IHDR") return "image/png";
  if (n >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (n >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which varies and isn't compared. The byte after "VP8" tells
  // the three WebP forms apart.
  if (n >= 16 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP" && b.substr(12, 3) == "VP8" &&
      (b[15] == ' ' || b[15] == 'L' || b[15] == 'X'))
    return "image/webp";
  // Tried last because it parses the whole text, while the tests above look only at the first
  // bytes.
  if (is_svg(b)) return "image/svg+xml";
  return std::nullopt;
}

std::expected<std::string, std::string> prepare_page(const PageSource& source, const std::filesystem::path& folder) {
  // Equal flags mean both were given or neither was; either way there is no single source.
  if (source.html.has_value() == source.path.has_value()) return std::unexpected(std::string("Pass html or path, not both."));
  std::string page;
  if (source.path) {
    const auto& given = *source.path;
    auto resolved = resolved_inside(folder, given);
    if (!resolved) return std::unexpected(page_read_message(given, resolved.error()));
    auto bytes = read_limited(*resolved, page_limit);
    if (!bytes) return std::unexpected(page_read_message(given, bytes.error()));
    // The name comes from the resolved path, so a link is judged by its target: page.html pointing
    // to notes.txt is refused. The match is case-sensitive, and a file named just ".html" has no
    // extension.
    const auto file = resolved->filename().string();
    const auto dot = file.rfind('.');
    const auto ext = dot == std::string::npos || dot == 0 ? std::string() : file.substr(dot + 1);
    if (ext != "html" && ext != "htm") return std::unexpected(fmt::format("{} is not an .html file.", given));
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(fmt::format("{} is not UTF-8 text.", given));
    // `head` is a view into the bytes and serves only this check. It must be done with before they
    // are moved into `page`, which keeps its leading marks and space.
    auto head = without_bom_and_space(*bytes);
    if (!head.empty() && head.front() != '<')
      return std::unexpected(fmt::format("{} doesn't start like an HTML page.", given));
    page = std::move(*bytes);
  } else {
    // Inline markup skips the file checks above; its size is first tested in replace_references.
    page = *source.html;
  }
  if (without_bom_and_space(page).empty()) return std::unexpected(std::string("The page is empty."));
  if (source.assets.size() > max_assets) return std::unexpected(fmt::format("A page takes at most {} assets.", max_assets));
  std::map<std::string, std::string> urls;
  // Each asset is read and checked even if the page never uses it. The map is ordered, so with
  // several bad assets the first by name is reported.
  for (const auto& [name, path] : source.assets) {
    if (!proto::mcp::is_valid_name(name))
      return std::unexpected(
          fmt::format("asset name '{}' must be a plain file name (letters, digits, '.', '-', '_')", name));
    auto resolved = resolved_inside(folder, path);
    if (!resolved) return std::unexpected(asset_read_message(name, path, resolved.error()));
    auto bytes = read_limited(*resolved, page_limit);
    if (!bytes) return std::unexpected(asset_read_message(name, path, bytes.error()));
    auto mime = detect_image_type(*bytes);
    if (!mime) return std::unexpected(fmt::format("asset '{}' is not a PNG, JPEG, GIF, WebP or SVG image.", name));
    urls[name] = fmt::format("data:{};base64,{}", *mime, bytes::base64_encode(*bytes));
  }
  auto replaced = replace_references(page, urls);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  page = std::move(*replaced);
  // Without a doctype browsers lay a page out in quirks mode.
  if (!has_doctype(page)) page = "<!doctype html>" + page;
  // Must follow the replacement, so that the inlined images are already data: URLs in the text
  // being scanned.
  if (auto remote = remote_load(page)) {
    std::string shown = text::char_count(*remote) <= 60 ? *remote : std::string(text::first_chars(*remote, 60)) + "\u2026";
    return std::unexpected(fmt::format(
        "This page loads {} and pages have no network. Inline it (write it into the page, or bundle to a file and "
        "pass path), or use an image in assets.",
        shown));
  }
  // Checked again because the added doctype is 15 bytes: a page of exactly 4 MiB without one
  // passes the earlier check and fails here.
  if (page.size() > page_limit) return std::unexpected(too_large(page.size()));
  return page;
}

}  // namespace tessarin::mcp::html
