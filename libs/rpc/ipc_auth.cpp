/*
 * Makes random tokens, writes and reads token files, gathers the tokens a client should try and
 * checks an Authorization header against one. Randomness from the operating system feeds both the
 * token text and the temporary file names. Text that is read back is trimmed before it becomes a
 * candidate, so the line feed added on writing never reaches a comparison. Nothing is kept between
 * calls.
 */
#include "rpc/ipc_auth.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <openssl/crypto.h>

#include "base/env/environment.hpp"
#include "base/fs/private_file.hpp"
#include "base/fs/read_file.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::rpc::ipc_auth {

namespace {

constexpr std::string_view log_target = "tessarin_rpc::ipc_auth";

// getrandom() may return fewer bytes than asked when interrupted.
Result<void> os_random(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // An interrupted call has added nothing to filled, so the same remainder is asked for again.
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// `count` (at most 32) bytes of operating-system randomness as lowercase
// hexadecimal.
Result<std::string> random_hex(std::size_t count) {
  std::array<unsigned char, 32> bytes{};
  // The callers ask for 32 and 8 bytes, both within the array.
  const auto used = std::span(bytes).first(count);
  if (auto r = os_random(used); !r) return std::unexpected(std::move(r.error()));
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (unsigned char b : used) {
    // High half first: the byte 0x3f becomes "3f", so count bytes give 2 * count characters.
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 0xf]);
  }
  return text;
}

bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

Result<std::string> generate_token() {
  auto token = random_hex(32);
  if (!token)
    return fail(Error("no OS randomness for the IPC token: " + token.error().message(), token.error().code()));
  return token;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::string content;
  content.reserve(bytes.size() + 1);
  content.append(bytes);
  content.push_back('\n');
  // ".ipc-token.<16 hex>.tmp" beside the token.
  auto suffix = random_hex(8);
  // Nothing has been written at this point, so the target is still as it was.
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto name = path.filename().string();
  // A path that ends in a slash has no file name; the default goes into the temporary name only,
  // and the path stays as given.
  if (name.empty()) name = token_file_name;
  return fs::write_private_file(path, content, fs::TempName{"." + name + "." + *suffix + ".tmp"});
}

std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  auto content = fs::read_file(path);
  std::string failure;
  if (!content) {
    // A missing file, or a missing folder on the way to it, is no token.
    const auto code = content.error().code();
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) return std::nullopt;
    failure = content.error().message();
  } else if (!text::is_valid_utf8(*content)) {
    failure = "stream did not contain valid UTF-8";
  }
  if (!failure.empty()) {
    LOG_WARN(log_target, "rpc: cannot read the IPC token", {"path", path.string()}, {"error", failure});
    return std::nullopt;
  }
  auto trimmed = text::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  // Copied, since the trimmed view points into content, which ends with this function.
  return std::string(trimmed);
}

void push_token_candidate(std::vector<std::string>& candidates, std::optional<std::string_view> text) {
  if (!text) return;
  auto trimmed = text::trim(*text);
  if (trimmed.empty()) return;
  for (const auto& c : candidates)
    if (c == trimmed) return;
  // Stores a copy of the characters, so the view may come from a temporary, as it does in
  // token_candidates.
  candidates.emplace_back(trimmed);
}

std::optional<std::filesystem::path> credential_file(const env::Environment& env) {
  auto file = env.non_empty("TESSARIN_IPC_TOKEN_FILE");
  if (!file) return std::nullopt;
  return std::filesystem::path(*file);
}

std::vector<std::string> token_candidates(const std::optional<std::filesystem::path>& data_dir,
                                          const env::Environment& env) {
  std::vector<std::string> out;
  if (auto file = credential_file(env)) {
    push_token_candidate(out, read_token_file(*file));
    // Returns even when the list is empty, so a missing or blank file does not fall through to the
    // sources below.
    return out;
  }
  push_token_candidate(out, env.text("TESSARIN_IPC_TOKEN"));
  if (data_dir) push_token_candidate(out, read_token_file(*data_dir / token_file_name));
  return out;
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) noexcept {
  // Seven is the length of "bearer "; the check also keeps substr(7) from throwing in this
  // noexcept function.
  if (!authorization || authorization->size() < 7) return std::nullopt;
  if (!text::starts_with_ignoring_ascii_case(*authorization, "bearer ")) return std::nullopt;
  auto presented = authorization->substr(7);
  while (!presented.empty() && is_ascii_space(presented.front())) presented.remove_prefix(1);
  while (!presented.empty() && is_ascii_space(presented.back())) presented.remove_suffix(1);
  // A view into the caller's header: "Bearer  abc " gives "abc", and a bare "Bearer " gives an
  // empty view rather than nullopt.
  return presented;
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) noexcept {
  auto presented = bearer_token(authorization);
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must agree first.
  if (!presented || presented->size() != token.size()) return false;
  return CRYPTO_memcmp(presented->data(), token.data(), token.size()) == 0;
}

}  // namespace tessarin::rpc::ipc_auth
