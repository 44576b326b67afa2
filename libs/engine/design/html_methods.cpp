/*
 * Takes an agent's HTML page either into the chat's running turn or to the desktop window for
 * rendering. Publishing writes the page to a file on the blocking pool, then sends an event with
 * its path into the turn, and removes the file if the event was not delivered. Previewing sends a
 * broker request and turns the window's answer into a reply, treating a missing image or measure
 * as a failure. Both refuse bad input before any file or request is made.
 */
#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/design/design_params.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "doc/records/agent_event.hpp"
#include "engine/design/design_methods.hpp"
#include "engine/design/html_pages.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/uploads/upload_names.hpp"

namespace tessarin::engine::design {

namespace {

namespace ad = api::design;

constexpr std::string_view no_turn =
    "This chat has no running turn on this device; show_html only works from inside a turn.";

struct PublishedPage {
  std::string id;
  std::string title;
  std::uint64_t bytes = 0;
};
TESSARIN_JSON_RECORD(PublishedPage, "PublishedPage", (id, "id", required), (title, "title", required),
                     (bytes, "bytes", required));

// False without a session service as well. The answer holds only for the moment of the call, which
// is why publishing asks twice.
bool turn_running(const HtmlServices& s, const std::string& chat_id) {
  return s.sessions && s.sessions->has_runtime(chat_id) && s.sessions->is_turn_running(chat_id);
}

// Writes the page through a temporary file in the folder; its path, or the
// engine error's text.
Result<std::filesystem::path> write_page(const std::filesystem::path& folder, const std::string& file_name,
                                         const std::string& html) {
  if (auto made = fs::create_private_folders(folder); !made) return fail("io: " + made.error().code().message());
  const auto path = folder / file_name;
  // Mode 0600 lets only the owner read the page, and the umask takes no part in it.
  fs::ReplaceOptions how{.mode = 0600, .umask_applies = false, .temp_name = ".tmpXXXXXX"};
  auto written = fs::replace_file(path, html, how);
  if (!written) {
    // A failure of the final rename gets its own wording; a failure in any other step reads as
    // plain io.
    if (written.error().step == fs::ReplaceStep::rename)
      return fail("failed to persist temporary file: " + written.error().error.message());
    return fail("io: " + written.error().error.message());
  }
  return path;
}

// The turn is checked before the write to spare a pointless file, and again after it, because the
// turn may end while this coroutine waits for the blocking pool.
rt::Awaitable<Result<PublishedPage>> publish_html(HtmlServices s, ad::PublishHtmlParams p) {
  auto title = kept_title(p.title);
  if (!title) co_return fail(Error::bad_params("title is empty"));
  if (auto refused = check_html_page(p.html)) co_return fail(std::move(*refused));
  if (!turn_running(s, p.chat_id)) co_return fail(Error::bad_params(std::string(no_turn)));
  // The chat sees the id with its "h:" prefix. The file name drops those two characters and starts
  // with "h_" instead, so the colon stays out of it.
  const auto id = "h:" + boost::uuids::to_string(boost::uuids::random_generator()());
  auto file_name = uploads::sanitize_upload_name("h_" + id.substr(2)) + "-page.html";
  // Read now, because the next line moves the text away.
  const auto size = p.html.size();
  auto work = [folder = s.pages_dir, file_name, html = std::move(p.html)] { return write_page(folder, file_name, html); };
  auto written = co_await rt::run_blocking(std::move(work));
  if (!written) co_return fail(written.error().message());
  const auto path = *written;
  const bool delivered =
      turn_running(s, p.chat_id) &&
      s.sessions->send_to_live_turn(p.chat_id, doc::AgentEvent(doc::event::HtmlPage{id, path.string(), *title}));
  // No turn took the event, so nobody will learn the path and the file would stay behind unused.
  // An error from the removal is ignored, as the caller gets the refusal either way.
  if (!delivered) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    co_return fail(Error::bad_params(std::string(no_turn)));
  }
  co_return PublishedPage{id, *title, size};
}

rt::Awaitable<Result<ad::PreviewReply>> preview_html(HtmlServices s, ad::PreviewHtmlParams p) {
  if (auto refused = check_html_page(p.html)) co_return fail(std::move(*refused));
  // Both ends are allowed: 240 and 1600 pass, 239 and 1601 do not. An absent width stays absent in
  // the request.
  if (p.width && (*p.width < 240 || *p.width > 1600)) co_return fail(Error::bad_params("width must be 240 to 1600 CSS px"));
  if (check_appearance(p.appearance)) co_return fail(Error::bad_params("appearance must be light or dark"));
  auto req = new_request(std::move(p.chat_id), DesignRequestKind::HtmlPreview);
  req.html = std::move(p.html);
  req.width = p.width;
  req.appearance = std::move(p.appearance);
  auto answer = co_await s.broker->request(std::move(req));
  if (!answer) {
    // This broker error gets a text that tells the user what to do; the others go through the
    // usual conversion.
    if (std::holds_alternative<error::NoSurface>(answer.error())) co_return fail("Open Tessarin to preview pages");
    co_return fail(to_error(answer.error()));
  }
  auto& r = *answer;
  // The request was answered, but with a failure. The window's own text wins over the general one.
  if (!r.ok) co_return fail(r.error.value_or("The page could not be rendered"));
  // The optional values read without a default below are tested here. The measures are tested for
  // presence, not for their value.
  if (!r.base64 || r.base64->empty() || !r.width || !r.height || !r.content_height)
    co_return fail("The preview answered without an image");
  co_return ad::PreviewReply{.mime = r.mime.value_or("image/png"),
                             .base64 = std::move(*r.base64),
                             .width = *r.width,
                             .height = *r.height,
                             .content_height = content_height_of(*r.content_height),
                             .console = trim_console(r.console.value_or(std::vector<ad::PageConsoleEntry>{}))};
}

}  // namespace

Result<void> register_html_methods(dispatch::MethodTableBuilder& table, HtmlServices services) {
  auto s = std::move(services);
  // The arm keeps a copy of the services and passes a further copy to each call, so a coroutine
  // that is waiting does not depend on the arm.
  auto preview = dispatch::make_arm<ad::PreviewHtmlParams>(
      [s](ad::PreviewHtmlParams p) { return preview_html(s, std::move(p)); });
  if (auto r = table.add(api::Method::PreviewHtml, std::move(preview)); !r) return r;
  // Without sessions there is no turn to publish into, so only the preview method is added.
  if (!s.sessions) return {};
  return table.add(api::Method::PublishHtml, dispatch::make_arm<ad::PublishHtmlParams>(
                                                 [s](ad::PublishHtmlParams p) { return publish_html(s, std::move(p)); }));
}

}  // namespace tessarin::engine::design
