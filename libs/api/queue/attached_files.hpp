// The files a call that puts work into a chat attaches, as its params name
// them, for the bound check to judge before the arm runs: its
// `attachments`, the pending upload references its `text` lists, its
// `command`'s (a run's attachments, and the references a run's or a
// steer's prompt lists) and the uploads its `transfers` move, each as its
// pending reference. A reference is listed as a "- pending://<upload
// id>/<file name>" line, as the chat document host reads it.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace tessarin::api {

inline constexpr std::string_view pending_ref_prefix = "pending://";

// Whether `text` is written as a pending reference (it may still not
// parse).
bool is_pending_ref_text(std::string_view text) noexcept;
// "pending://<upload id>/<file name>".
std::string pending_ref_of(std::string_view upload_id, std::string_view file_name);
// The pending upload references written as "- pending://..." lines, in order.
std::vector<std::string> pending_refs_in_text(std::string_view text);

// Every file `params` attach, in the order above. Each member is read on its
// own, of the type its arm reads it as, so that one of another type hides
// none of the others (the arm refuses such params itself).
std::vector<std::string> attached_files(const json::Value& params);

}  // namespace tessarin::api
