// A working tree on this engine as the place of its checkout names it: its
// top level, its git folder and the common folder judged with it, and the
// checkout id that registry rows, replies and diffs know it by.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/git/checkout_place.hpp"

namespace tessarin::engine::git {

// One working tree on this engine.
struct GitCheckout {
  // 64 lowercase hex digits: SHA-256 of the device id, a zero byte and the
  // canonical git folder. Registry rows, replies and diffs call it checkoutId.
  std::string checkout_id;
  std::filesystem::path root;     // canonical top-level folder
  std::filesystem::path git_dir;  // canonical git folder (a linked worktree has its own)
  // The common git folder judged with `git_dir`, which git is pinned to;
  // empty where the reading did not say. Not part of the checkout's identity.
  std::filesystem::path common_dir = {};
  friend bool operator==(const GitCheckout& a, const GitCheckout& b) {
    return a.checkout_id == b.checkout_id && a.root == b.root && a.git_dir == b.git_dir;
  }
};

// The checkout of a place read already (by the bound check, say); `folder`
// names it in the failure, where the place is no checkout.
Result<GitCheckout> checkout_at(std::string_view device_id, const std::filesystem::path& folder,
                                const CheckoutPlace& place);

// The hex SHA-256 of `device_id`, one zero byte and `path` (as UTF-8, invalid
// sequences replaced): the checkout id of a git folder, and the local
// repository identity of a common git folder.
std::string device_path_digest(std::string_view device_id, const std::filesystem::path& path);

}  // namespace tessarin::engine::git
