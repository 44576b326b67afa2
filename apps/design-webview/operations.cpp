/*
 * Runs the page operations whose results arrive later. Each starts a WebKit call with a
 * heap-allocated ReplyTicket as its data; the callback takes the ticket back, sends the result by
 * page id and frees it, without touching the DesignPage. For evaluations and PDFs a token of 0
 * means that no reply is due at completion, while snapshots reply in every case. answer_asset
 * works the other way round: it completes a request that scheme_request parked in the page's map.
 */
#include "design-webview/operations.hpp"

#include <cstdio>

#include <cairo.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include "base/fs/read_file.hpp"
#include "design-webview/page_setup.hpp"

namespace tessarin::design_webview {

// An unknown number is ignored, which covers a second answer to the same request.
void answer_asset(DesignPage& page, const webview::Command& command) {
  const auto found = page.requests.find(command.u32("req"));
  if (found == page.requests.end()) return;
  WebKitURISchemeRequest* request = found->second;
  // Erasing the entry takes over the map's reference, so the page's destructor cannot finish the
  // same request again.
  page.requests.erase(found);

  const std::string data = command.string("data");
  gsize length = 0;
  guchar* body = data.empty() ? nullptr : g_base64_decode(data.c_str(), &length);
  // The bytes object takes ownership of the decoded buffer and frees it. Empty data becomes a null
  // body of length 0, which is a valid empty answer.
  GBytes* bytes = g_bytes_new_take(body, length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  const auto status = static_cast<guint>(command.i32("status"));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, command.string("mime").c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Without a stored copy, a reload asks for the file again and shows its current content.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (const std::string csp = command.string("csp"); !csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  // Gives back the reference that scheme_request took.
  g_object_unref(request);
}

namespace {

// The ticket is a raw pointer because it travels through a gpointer; the completion callback wraps
// it in a unique_ptr again.
ReplyTicket* ticket_for(const DesignPage& page, std::uint32_t token) {
  return new ReplyTicket{.page_id = page.id, .token = token, .path = {}};
}

// The reply has three forms: an error message, a string value, or the token alone. A script that
// yields the number 42 under token 7 gives just {"token":7}, so scripts must return strings to be
// heard.
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReplyTicket> ticket(static_cast<ReplyTicket*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The finish call above is made even when no reply is wanted, because it yields the value and
  // error that must be freed.
  if (ticket->token != 0) {
    JsonBuilder* builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "token");
    json_builder_add_int_value(builder, ticket->token);
    if (error) {
      json_builder_set_member_name(builder, "error");
      json_builder_add_string_value(builder, error->message);
    } else if (value && jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      json_builder_set_member_name(builder, "value");
      json_builder_add_string_value(builder, text);
      g_free(text);
    }
    json_builder_end_object(builder);
    out().send_json('J', ticket->page_id, builder);
    g_object_unref(builder);
  }
  if (error) g_error_free(error);
  if (value) g_object_unref(value);
}

// A failed script or a result that is not a string sends nothing. An empty selection is still a
// string, so it sends an empty packet.
void copied(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReplyTicket> ticket(static_cast<ReplyTicket*>(data));
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    out().send('K', ticket->page_id, text ? text : "");
    g_free(text);
  }
  if (value) g_object_unref(value);
}

// Cairo hands over the PNG in pieces, so each call appends to the same string.
cairo_status_t append_png(void* closure, const unsigned char* bytes, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
  return CAIRO_STATUS_SUCCESS;
}

// Sends exactly one reply whether the snapshot fails, cannot be encoded or succeeds, so the token
// is never left open.
void snapshotted(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReplyTicket> ticket(static_cast<ReplyTicket*>(data));
  GError* error = nullptr;
  cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (image) {
    std::string png;
    if (cairo_surface_write_to_png_stream(image, append_png, &png) == CAIRO_STATUS_SUCCESS)
      out().send_reply('P', ticket->page_id, ticket->token, true, png);
    else
      out().send_reply('P', ticket->page_id, ticket->token, false, "The snapshot couldn\u2019t be encoded.");
    cairo_surface_destroy(image);
  } else {
    out().send_reply('P', ticket->page_id, ticket->token, false,
                     error && error->message ? error->message : "The snapshot failed.");
  }
  if (error) g_error_free(error);
}

// WebKit emits "finished" after "failed", so the ticket is only borrowed here. Clearing the token
// tells print_finished that the reply has gone out, while the path stays for its clean-up.
void print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* ticket = static_cast<ReplyTicket*>(data);
  out().send_reply('D', ticket->page_id, ticket->token, false,
                   error && error->message ? error->message : "The PDF couldn\u2019t be made.");
  ticket->token = 0;
}

void print_finished(WebKitPrintOperation* operation, gpointer data) {
  std::unique_ptr<ReplyTicket> ticket(static_cast<ReplyTicket*>(data));
  if (ticket->token != 0) {
    const auto pdf = tessarin::fs::read_file(ticket->path);
    // The end of printing alone does not prove that a document was written; a missing, empty or
    // foreign file becomes a failure reply.
    if (pdf && pdf->size() > 4 && pdf->compare(0, 4, "%PDF") == 0)
      out().send_reply('D', ticket->page_id, ticket->token, true, *pdf);
    else
      out().send_reply('D', ticket->page_id, ticket->token, false, "The PDF couldn\u2019t be made.");
  }
  // The file goes first, since g_rmdir removes only an empty folder.
  g_remove(ticket->path.c_str());
  if (gchar* folder = g_path_get_dirname(ticket->path.c_str())) {
    g_rmdir(folder);
    g_free(folder);
  }
  // Releases the reference from webkit_print_operation_new, which was held through the whole print
  // job.
  g_object_unref(operation);
}

// Text fields keep their selection apart from getSelection(), so they are read by their offsets:
// "hello" with 1 to 3 selected gives "el".
constexpr const char* copy_script =
    "(()=>{let e=document.activeElement;return e&&typeof e.selectionStart==='number'?"
    "e.value.slice(e.selectionStart,e.selectionEnd):String(getSelection())})()";
// The text is saved before the deletion clears the selection. With nothing selected the delete is
// skipped, as it would otherwise remove the character before the caret.
constexpr const char* cut_script =
    "(()=>{let e=document.activeElement;let s=e&&typeof e.selectionStart==='number'?"
    "e.value.slice(e.selectionStart,e.selectionEnd):String(getSelection());if(s)document.execCommand('delete');"
    "return s})()";

}  // namespace

void evaluate(DesignPage& page, const webview::Command& command) {
  const std::string script = command.string("script");
  // Runs in the same script world as the bridge script, so it can reach what the bridge defines
  // there.
  webkit_web_view_evaluate_javascript(page.view, script.data(), static_cast<gssize>(script.size()), script_world,
                                      nullptr, nullptr, evaluated, ticket_for(page, command.u32("token")));
}

// Uses the page's main world, and token 0 because the reply carries only the page id.
void copy_selection(DesignPage& page, bool cut) {
  webkit_web_view_evaluate_javascript(page.view, cut ? cut_script : copy_script, -1, nullptr, nullptr, nullptr,
                                      copied, ticket_for(page, 0));
}

void snapshot(DesignPage& page, const webview::Command& command) {
  webkit_web_view_get_snapshot(page.view,
                               command.flag("full") ? WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT
                                                    : WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshotted,
                               ticket_for(page, command.u32("token")));
}

void print_pdf(DesignPage& page, const webview::Command& command) {
  const double height = command.number("height");
  const double width = command.number("width");
  // Owned here until the signals are connected, so the early return below frees it.
  std::unique_ptr<ReplyTicket> ticket(ticket_for(page, command.u32("token")));
  GError* error = nullptr;
  // Each job gets a fresh folder, so two PDFs in progress do not collide on the fixed file name.
  gchar* folder = g_dir_make_tmp("tessarin-design-XXXXXX", &error);
  if (folder == nullptr) {
    if (error) g_error_free(error);
    out().send_reply('D', ticket->page_id, ticket->token, false, "No folder for the PDF.");
    return;
  }
  gchar* path = g_build_filename(folder, "design.pdf", nullptr);
  // The ticket's string copies the path, so the GLib buffer can be freed below.
  ticket->path = path;
  gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
  g_free(path);
  g_free(folder);

  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPageSetup* setup = gtk_page_setup_new();
  // The paper is exactly the requested size in points and the margins below are zero, so the
  // design fills the sheet. 800 CSS pixels, at 96 to the inch, correspond to 600 points.
  GtkPaperSize* paper = gtk_paper_size_new_custom("tessarin-design", "Design", width, height, GTK_UNIT_POINTS);
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_paper_size_free(paper);
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS);

  WebKitPrintOperation* operation = webkit_print_operation_new(page.view);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, setup);
  g_object_unref(settings);
  g_object_unref(setup);
  // From here print_finished frees the ticket. Both handlers are connected before printing starts,
  // so neither outcome can be missed.
  ReplyTicket* held = ticket.release();
  g_signal_connect(operation, "failed", G_CALLBACK(print_failed), held);
  g_signal_connect(operation, "finished", G_CALLBACK(print_finished), held);
  webkit_print_operation_print(operation);
}

}  // namespace tessarin::design_webview
