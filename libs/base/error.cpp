#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessarin {

Error Error::os(int errnum) {
  std::error_code code(errnum, std::generic_category());
  return Error(fmt::format("{} (os error {})", code.message(), errnum), code);
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string outer) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::caused_by(const Error& inner) && {
  causes_.push_back(inner.message_);
  causes_.insert(causes_.end(), inner.causes_.begin(), inner.causes_.end());
  if (!code_) code_ = inner.code_;
  return std::move(*this);
}

std::string Error::chain_text(std::string_view separator) const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += separator;
    text += cause;
  }
  return text;
}

namespace {

// Writes `message`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view message, std::size_t indent) {
  std::size_t start = 0;
  for (;;) {
    auto end = message.find('\n', start);
    out.append(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent, ' ');
    start = end + 1;
  }
}

}  // namespace

std::string error_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), 0);
  out.push_back('\n');
  auto causes = error.causes();
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
      out += "    ";
      append_indented(out, causes.front(), 4);
      out.push_back('\n');
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes[i], 7);
        out.push_back('\n');
      }
    }
  }
  return out;
}

}  // namespace tessarin
