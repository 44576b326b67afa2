/*
 * Turns design calls into file work or broker requests. A file call finds the checkout from its
 * chat id, runs its work on the blocking pool and answers with JSON; a write first takes a hold on
 * the checkout and hands it to that work. Opens and screenshots have their viewport and page path
 * checked before a request reaches the broker: an open returns once it is published, a screenshot
 * waits for the answer. Handlers take the services by value, so the references they lend to the
 * helper coroutines stay good across waits. Registration at the end binds handlers to methods.
 */
#include "engine/design/design_methods.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/design/design_params.hpp"
#include "base/bytes/base64.hpp"
#include "base/bytes/huge_pages.hpp"
#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/design/design_files.hpp"
#include "engine/design/file_work.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::design {

namespace {

namespace ad = api::design;

// Counted in Base64 characters, so an oversized export is turned away before it is decoded. 25 MiB
// is 26,214,400 bytes, or 8,738,134 groups of four, which makes 34,952,536 characters; the limit
// leaves room for one group more.
constexpr std::size_t export_base64_limit = 34'952'540;

struct ExportReply {
  std::string path;
};
TESSARIN_JSON_RECORD(ExportReply, "ExportReply", (path, "path", required));

// `written` false still goes out as a successful reply, so a caller has to look at the field and
// not just at whether the call failed. A missing hash is written as null instead of being left
// out.
struct CanvasReply {
  bool written = false;
  std::optional<std::string> hash;
};
TESSARIN_JSON_RECORD(CanvasReply, "DesignCanvasWrite", (written, "written", required),
                     (hash, "hash", optional, write_null));

// screenshot_reply also writes this record's text by hand, with the same names in the same order.
// A field added or renamed here has to be changed there too, or the two forms of the reply differ.
struct ScreenshotReply {
  std::string mime;
  std::string base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
TESSARIN_JSON_RECORD(ScreenshotReply, "ScreenshotReply", (mime, "mime", required), (base64, "base64", required),
                     (width, "width", required), (height, "height", required));

json::Value empty_object() { return json::Value(json::Object{}); }

// Dereferences `s.targets` without a test, which holds because the methods that get here are
// registered only when it is set. Only an Invalid target is reported as bad parameters; other
// failures keep their message as a plain error.
rt::Awaitable<Result<std::filesystem::path>> chat_folder(const DesignServices& s, const std::string& chat_id) {
  api::WorkspaceTarget target;
  target.chat_id = chat_id;
  auto resolved = co_await files::resolve_target(*s.targets, target);
  if (!resolved) {
    auto& e = resolved.error();
    co_return fail(e.kind == files::FileErrorKind::Invalid ? Error::bad_params(std::move(e.message))
                                                            : Error(std::move(e.message)));
  }
  co_return std::move(resolved->root);
}

// The writers' hold on the checkout at `root` (none without the files
// service), or the refusal's text.
rt::Awaitable<Result<std::shared_ptr<std::vector<rt::ReadGuard>>>> keep_rewrites_out(const DesignServices& s,
                                                                                     const std::filesystem::path& root) {
  // The pointer is never null on success: without a files service it leads to an empty list, so
  // callers need no special case.
  auto held = std::make_shared<std::vector<rt::ReadGuard>>();
  if (!s.files) co_return held;
  std::vector<std::filesystem::path> written{root / "designs"};
  // The deadline is a point in time, not a duration, so it is taken from the services' clock just
  // before the wait. The hold is asked for on `designs`, which covers exports and the canvas
  // alike.
  auto kept = co_await s.files->keep_rewrites_out(std::move(written), s.clock.get().now() + files::rewrite_wait,
                                                  "write again");
  if (!kept) co_return fail(std::move(kept.error()));
  *held = std::move(*kept);
  co_return held;
}

// {"mime":<mime>,"base64":<the bytes in Base64>}, written straight into the
// reply's frame buffer, sized once: no value tree, no copy of the encoded
// text. `encode(out)` writes the Base64 text of `size` bytes at `out`.
template <class Encode>
rpc::PreparedOk asset_reply(std::string_view mime, std::size_t size, Encode&& encode) {
  // The frame's size has to be exact before it is built. For image/png and 5 bytes, the head is 30
  // characters, the Base64 text 8 and the tail 2, so 40 in all. `encode` must fill exactly its 8,
  // now or before the reply is sent.
  std::string head = R"({"mime":)";
  json::append_quoted(head, mime);
  head += R"(,"base64":")";
  constexpr std::string_view tail = R"("})";
  const std::size_t encoded = bytes::base64_encoded_size(size);
  const std::size_t total = head.size() + encoded + tail.size();
  return rpc::PreparedOk::build(total, [&](char* out) {
    bytes::prefer_huge_pages(out, total);
    std::memcpy(out, head.data(), head.size());
    encode(out + head.size());
    std::memcpy(out + head.size() + encoded, tail.data(), tail.size());
  });
}

// The asset is encoded piece by piece as it is read, so it is never held
// whole; one that changed length while it was read is read again whole.
DesignResult<rpc::PreparedOk> asset_read_reply(const std::filesystem::path& root, const std::string& path) {
  std::optional<rpc::PreparedOk> reply;
  // Points into the frame held by `reply`, and is used after that reply has been moved into the
  // optional. This relies on a move of PreparedOk leaving its buffer at the same address.
  char* next = nullptr;  // where the next piece's Base64 goes
  auto streamed = stream_asset(
      root, path,
      [&](std::string_view mime, std::size_t size) {
        // Nothing is encoded yet: the callback only notes where the Base64 text begins, and the
        // pieces fill the gap later. stream_asset has to report the size before the first piece,
        // or `next` would still be null.
        reply = asset_reply(mime, size, [&](char* out) { next = out; });
      },
      [&](std::string_view piece) {
        // Pieces can be encoded apart because all but the last are a multiple of three bytes and
        // so end without padding: 196,608 bytes become exactly 262,144 characters. Any other piece
        // length would put `=` in the middle of the text.
        bytes::base64_encode_to(piece, next);
        next += bytes::base64_encoded_size(piece.size());
      });
  if (!streamed) return std::unexpected(streamed.error());
  // When the length did not match, the frame has a gap or the wrong size and must not be sent. The
  // second read holds all the bytes before the frame is sized, so size and content agree.
  if (*streamed && reply) return std::move(*reply);
  auto asset = read_asset(root, path);
  if (!asset) return std::unexpected(asset.error());
  return asset_reply(asset->mime, asset->bytes.size(),
                     [&](char* out) { bytes::base64_encode_to(asset->bytes, out); });
}

// The work owns its root and path, since it may still be running after file_work has stopped
// waiting and this coroutine's frame is gone.
rt::Awaitable<Result<rpc::PreparedOk>> read_design_asset(DesignServices s, ad::AssetParams p) {
  auto root = co_await chat_folder(s, p.chat_id);
  if (!root) co_return fail(std::move(root.error()));
  // Named first: GCC 12 destroys a temporary argument of an awaited coroutine twice.
  // The reply is made on the blocking thread too: encoding 25 MiB takes
  // long enough to hold up the connection's other calls.
  auto work = [root = *root, path = std::move(p.path)] { return asset_read_reply(root, path); };
  auto reply = co_await file_work<rpc::PreparedOk>(s.clock, "design asset read", std::move(work));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return std::move(*reply);
}

rt::Awaitable<Result<ExportReply>> write_design_export(DesignServices s, ad::ExportParams p) {
  if (p.base64.size() > export_base64_limit)
    co_return fail(Error::bad_params(fmt::format("{} is larger than 25 MiB", p.path)));
  // Decoding comes before the folder lookup and the hold, so a malformed export fails without
  // waiting for a branch switch to end.
  auto decoded = bytes::base64_decode_canonical(p.base64);
  if (!decoded) co_return fail(Error::bad_params("invalid base64: the text is not canonical padded Base64"));
  auto root = co_await chat_folder(s, p.chat_id);
  if (!root) co_return fail(std::move(root.error()));
  auto held = co_await keep_rewrites_out(s, *root);
  if (!held) co_return fail(std::move(held.error()));
  // The hold goes with the work, which may outlast the call.
  auto work = [root = *root, path = std::move(p.path), data = std::move(*decoded), held = std::move(*held)] {
    return write_export(root, path, data);
  };
  auto rel = co_await file_work<std::string>(s.clock, "design export write", std::move(work));
  if (!rel) co_return fail(std::move(rel.error()));
  co_return ExportReply{std::move(*rel)};
}

rt::Awaitable<Result<CanvasReply>> write_design_canvas(DesignServices s, ad::CanvasParams p) {
  if (p.text.size() > canvas_text_limit) co_return fail(Error::bad_params("designs/canvas.json is larger than 1 MiB"));
  auto root = co_await chat_folder(s, p.chat_id);
  if (!root) co_return fail(std::move(root.error()));
  auto held = co_await keep_rewrites_out(s, *root);
  if (!held) co_return fail(std::move(held.error()));
  // `held` is captured only for its lifetime. Left in the coroutine, it would be released when the
  // wait times out, while write_canvas could still be writing.
  auto work = [root = *root, text = std::move(p.text), hash = std::move(p.expected_hash), held = std::move(*held)] {
    return write_canvas(root, text, hash);
  };
  auto written = co_await file_work<CanvasWrite>(s.clock, "design canvas write", std::move(work));
  if (!written) co_return fail(std::move(written.error()));
  co_return CanvasReply{written->written, std::move(written->hash)};
}

// The page's normalised path, checked against the checkout.
rt::Awaitable<Result<std::string>> page_check(const DesignServices& s, const std::string& chat_id, std::string path) {
  auto root = co_await chat_folder(s, chat_id);
  if (!root) co_return fail(std::move(root.error()));
  auto work = [root = *root, path = std::move(path)] { return resolve_file(root, path); };
  auto resolved = co_await rt::run_blocking(std::move(work));
  // Two results are nested here: the outer one fails when the blocking run itself failed, the
  // inner one when resolve_file refused the path. Only the inner one carries a DesignError for
  // to_error.
  if (!resolved) co_return fail(fmt::format("design path check failed: {}", resolved.error().message()));
  if (!*resolved) co_return fail(to_error(resolved->error()));
  co_return std::move((*resolved)->rel);
}

// The viewport of an open or a screenshot, refused as bad params before
// anything else is done with the call.
Result<std::optional<ad::DesignViewport>> viewport_of(const std::optional<json::Value>& value) {
  auto viewport = ad::read_viewport(value);
  if (!viewport) return fail(Error::bad_params(viewport.error().message()));
  return std::move(*viewport);
}

rt::Awaitable<Result<json::Value>> design_open(DesignServices s, ad::OpenParams p) {
  auto viewport = viewport_of(p.viewport);
  if (!viewport) co_return fail(std::move(viewport.error()));
  auto req = new_request(p.chat_id, DesignRequestKind::Open);
  // A path of blanks counts as no path, so it is accepted only together with `canvas`. When both
  // are given, the request carries both.
  if (p.path && !text::trim(*p.path).empty()) {
    auto rel = co_await page_check(s, p.chat_id, *p.path);
    if (!rel) co_return fail(std::move(rel.error()));
    req.path = std::move(*rel);
  } else if (!p.canvas) {
    co_return fail(Error::bad_params("A design path is required (or canvas: true)"));
  }
  req.viewport = *viewport;
  if (p.canvas) req.canvas = true;
  if (auto sent = s.broker->publish(req); !sent) co_return fail(to_error(sent.error()));
  co_return empty_object();
}

// The ScreenshotReply record's text, written once into the reply's frame
// buffer: the image (a megabyte and more of Base64) is copied once, not
// into a value tree and then into a frame. Text that is not all Base64
// characters (which need no escape) goes through the record.
Result<rpc::PreparedOk> screenshot_reply(const std::string& mime, const std::string& base64,
                                                 std::uint32_t width, std::uint32_t height) {
  // Looked up inline: a call per character would cost more than the copy saved.
  static constexpr auto plain_char = [] {
    // Filled at compile time, one entry per byte value. `=` is accepted at any position, as the
    // question is only whether the text can stand in JSON unescaped, not whether it decodes.
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
      table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                 c == '=';
    return table;
  }();
  // The cast keeps the index in range where char is signed: byte 0xC3 would be -61, but as
  // unsigned char it is 195.
  const bool plain =
      std::all_of(base64.begin(), base64.end(), [](char c) { return plain_char[static_cast<unsigned char>(c)]; });
  std::string head = R"({"mime":)";
  std::string tail;
  if (plain) {
    json::append_quoted(head, mime);
    head += R"(,"base64":")";
    // Closes the Base64 string first, then the object; the doubled brace is fmt's escape for one.
    // At 800 by 600 the tail reads ","width":800,"height":600}.
    tail = fmt::format(R"(","width":{},"height":{}}})", width, height);
  } else {
    // Here `head` takes the whole record, and body and tail stay empty, so the build below serves
    // both cases.
    auto value = json::to_value_checked(ScreenshotReply{mime, base64, width, height});
    if (!value) return fail("serialize response: " + value.error().message());
    head = json::write(*value);
  }
  const std::string_view body = plain ? std::string_view(base64) : std::string_view();
  return rpc::PreparedOk::build(head.size() + body.size() + tail.size(), [&](char* out) {
    std::memcpy(out, head.data(), head.size());
    if (!body.empty()) std::memcpy(out + head.size(), body.data(), body.size());  // an empty view may hold null
    std::memcpy(out + head.size() + body.size(), tail.data(), tail.size());
  });
}

rt::Awaitable<Result<rpc::PreparedOk>> design_screenshot(DesignServices s, ad::ScreenshotParams p) {
  auto viewport = viewport_of(p.viewport);
  if (!viewport) co_return fail(std::move(viewport.error()));
  auto req = new_request(p.chat_id, DesignRequestKind::Screenshot);
  // A path named by the caller must pass the check or the call fails. The page reported as open is
  // only a default, so its failure leaves the request without a path.
  if (p.path) {
    auto rel = co_await page_check(s, p.chat_id, *p.path);
    if (!rel) co_return fail(std::move(rel.error()));
    req.path = std::move(*rel);
  } else if (auto open = s.pages->open_page_path(p.chat_id)) {
    // A reported page that no longer passes the check is left to the pane.
    auto rel = co_await page_check(s, p.chat_id, *open);
    if (rel) req.path = std::move(*rel);
  }
  req.viewport = *viewport;
  req.full_page = p.full_page;
  auto answer = co_await s.broker->request(std::move(req));
  if (!answer) co_return fail(to_error(answer.error()));
  auto& r = *answer;
  // An answer can arrive and still be a failure: the surface may report an error, with or without
  // a text, or claim success with an image or a dimension missing.
  if (!r.ok) co_return fail(r.error.value_or("The Design surface could not render the design"));
  if (!r.base64 || r.base64->empty() || !r.width || !r.height)
    co_return fail("The Design surface answered without an image");
  co_return screenshot_reply(r.mime.value_or("image/png"), *r.base64, *r.width, *r.height);
}

}  // namespace

// Each arm captures its own copy of the services, which keeps the shared ones alive as long as the
// table. The clock is held by reference and must outlive it. Broker and pages are used untested,
// so both have to be set.
Result<void> register_design_methods(dispatch::MethodTableBuilder& table, DesignServices services) {
  auto s = std::move(services);
  using M = api::Method;
  using dispatch::make_arm;
  std::vector<std::pair<M, dispatch::Arm>> rows;
  if (s.targets) {
    rows.emplace_back(M::ReadDesignAsset,
                      make_arm<ad::AssetParams>([s](ad::AssetParams p) { return read_design_asset(s, std::move(p)); }));
    rows.emplace_back(M::WriteDesignExport, make_arm<ad::ExportParams>(
                                                [s](ad::ExportParams p) { return write_design_export(s, std::move(p)); }));
    rows.emplace_back(M::WriteDesignCanvas, make_arm<ad::CanvasParams>(
                                                [s](ad::CanvasParams p) { return write_design_canvas(s, std::move(p)); }));
    rows.emplace_back(M::DesignOpen,
                      make_arm<ad::OpenParams>([s](ad::OpenParams p) { return design_open(s, std::move(p)); }));
    rows.emplace_back(M::DesignScreenshot, make_arm<ad::ScreenshotParams>(
                                               [s](ad::ScreenshotParams p) { return design_screenshot(s, std::move(p)); }));
  }
  rows.emplace_back(M::WatchDesignRequests, make_arm([s] { return s.broker->watch(); }));
  rows.emplace_back(M::DesignRespond, make_arm<ad::DesignResponse>([s](ad::DesignResponse resp) {
                      s.broker->respond(std::move(resp));
                      return empty_object();
                    }));
  // The return type is spelled out because the two returns, an error and a value, would not deduce
  // to one type.
  rows.emplace_back(M::DesignReport, make_arm<ad::Report>([s](ad::Report report) -> Result<json::Value> {
                      if (auto done = s.pages->report(std::move(report)); !done) return fail(to_error(done.error()));
                      return empty_object();
                    }));
  rows.emplace_back(M::DesignConsole, make_arm<ad::ConsoleParams>(
                                          [s](ad::ConsoleParams p) { return s.pages->console(p.chat_id, p.clear); }));
  rows.emplace_back(M::DesignSelection, make_arm<ad::ChatParams>(
                                            [s](ad::ChatParams p) { return ad::SelectionReply{s.pages->selection(p.chat_id)}; }));
  // Stops at the first method the table refuses; rows added before it stay in the table.
  for (auto& [method, arm] : rows)
    if (auto r = table.add(method, std::move(arm)); !r) return r;
  return {};
}

}  // namespace tessarin::engine::design
