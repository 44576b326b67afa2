/*
 * Turns each failure kind into a display text and an RPC code, and joins the two into one error
 * for handlers. The code is the coarser of the two: kinds that differ in text may share a code.
 */
#include "engine/source_control/source_control_error.hpp"

#include <string>

namespace tessarin::engine::source_control {

std::string_view SourceControlError::message() const noexcept {
  // No default case, so a compiler that checks enum switches can point out a kind left without a
  // text; the return below also catches values outside the enum.
  switch (kind) {
    case SourceControlErrorKind::RepositoryUnavailable: return "Git repository context is unavailable";
    case SourceControlErrorKind::UnsupportedRepository: return "GitHub is unavailable for this repository";
    case SourceControlErrorKind::CliUnavailable: return "GitHub CLI is not installed";
    case SourceControlErrorKind::Authentication: return "GitHub CLI is not authenticated for this host";
    case SourceControlErrorKind::RateLimited: return "GitHub API rate limit reached";
    case SourceControlErrorKind::Timeout: return "GitHub request timed out";
    case SourceControlErrorKind::Decode: return "GitHub returned an invalid response";
    case SourceControlErrorKind::CommandFailed: break;
  }
  return "GitHub request failed";
}

std::string_view SourceControlError::rpc_code() const noexcept {
  switch (kind) {
    case SourceControlErrorKind::CliUnavailable: return "pull_requests.cli_unavailable";
    case SourceControlErrorKind::Authentication: return "pull_requests.authentication";
    case SourceControlErrorKind::RateLimited: return "pull_requests.rate_limited";
    case SourceControlErrorKind::Timeout: return "pull_requests.timeout";
    case SourceControlErrorKind::Decode: return "pull_requests.decode";
    // Both repository kinds fall to the general code: UnsupportedRepository gives
    // pull_requests.command_failed, and only its message tells it apart.
    case SourceControlErrorKind::RepositoryUnavailable:
    case SourceControlErrorKind::UnsupportedRepository:
    case SourceControlErrorKind::CommandFailed: break;
  }
  return "pull_requests.command_failed";
}

Error SourceControlError::to_error() const {
  return Error::capability(std::string(rpc_code())).caused_by(Error(std::string(message())));
}

}  // namespace tessarin::engine::source_control
