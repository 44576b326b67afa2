// The pages of a program by id, and what both programs do with them: hand
// each command to the page it names, and send a frame of every page whose
// window changed. A page type has `window` (its offscreen window), `frames`
// (the parent wants its frames), `dirty` (damaged since its last frame),
// and `width`, `height` and `scale` (the size the parent asked for).
//
// Main loop only, as all of GTK.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <gtk/gtk.h>

#include "webview/frame_source.hpp"
#include "webview/members.hpp"
#include "webview/packet_writer.hpp"

namespace tessarin::webview {

template <class Page>
using PageMap = std::unordered_map<std::uint32_t, std::unique_ptr<Page>>;

// "create" makes the page `create(id, command)` gives unless the id has one
// already; any other command goes to `run(page, name, command)` when its
// page exists and is dropped otherwise.
template <class Page, class Create, class Run>
void route_command(PageMap<Page>& pages, const Command& command, Create&& create, Run&& run) {
  const std::uint32_t id = command.u32("id");
  const std::string cmd = command.string("cmd");
  const auto found = pages.find(id);
  if (cmd == "create") {
    if (found == pages.end()) pages.emplace(id, create(id, command));
    return;
  }
  if (found == pages.end()) return;
  run(*found->second, cmd, command);
}

// The frame timer's work: an "F" packet for every page that shows frames
// and was damaged since its last one. A window not yet at its asked size is
// tried again on the next tick; the first failed write ends the pass.
template <class Page>
void send_frames(PageMap<Page>& pages, PacketWriter& out) {
  for (auto& [id, page] : pages) {
    if (!page->frames || !page->dirty) continue;
    page->dirty = false;
    auto taken = take_frame(GTK_OFFSCREEN_WINDOW(page->window), page->width, page->height, page->scale);
    if (taken.outcome == FrameOutcome::not_yet) page->dirty = true;
    if (taken.outcome != FrameOutcome::ready) continue;
    out.send('F', id, std::string_view(reinterpret_cast<const char*>(taken.payload.bytes.get()), taken.payload.size));
    if (out.failed()) return;
  }
}

// Marks the page damaged whenever its window is. The handler carries the
// page, which disconnects every handler carrying it before it goes.
template <class Page>
void mark_damage(Page* page) {
  g_signal_connect(page->window, "damage-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Page*>(data)->dirty = true;
                     return FALSE;
                   }),
                   page);
}

}  // namespace tessarin::webview
