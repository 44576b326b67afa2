/*
 * Bridges WebKit's input-method interface to a parent process that does the composing. Calls from
 * WebKit (focus, caret, surrounding text) become JSON packets through `send_state`, tagged with
 * the tab's id. In the other direction, `browser_im_preedit`, `browser_im_commit` and
 * `browser_im_unmark` change the stored composition and emit signals, after which WebKit reads the
 * text back through `im_preedit`. The composition fields therefore have to be up to date before a
 * signal goes out.
 */
#include "browser-webview/browser_im.hpp"

#include <json-glib/json-glib.h>

#include "browser-webview/browser_page.hpp"

struct _BrowserIM {
  WebKitInputMethodContext parent_instance;
  guint32 page_id;
  // Owned by the object: set to a heap copy in `browser_im_init`, replaced by free and duplicate,
  // and released in `im_finalize`.
  gchar* preedit_text;  // "" while nothing is composed
  guint preedit_cursor; // in characters
};

G_DEFINE_FINAL_TYPE(BrowserIM, browser_im, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

namespace {

using tessarin::browser_webview::out;

// Consumes the builder: the reference is dropped here, so callers build, pass it on and must not
// touch it again.
void send_state(BrowserIM* im, JsonBuilder* builder) {
  out().send_json('I', im->page_id, builder);
  g_object_unref(builder);
}

void send_focus(BrowserIM* im, bool focused) {
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "focused");
  json_builder_add_boolean_value(builder, focused);
  json_builder_end_object(builder);
  send_state(im, builder);
}

// Frees this type's own string first, then chains up so the parent class can release its part.
void im_finalize(GObject* object) {
  g_free(BROWSER_IM(object)->preedit_text);
  G_OBJECT_CLASS(browser_im_parent_class)->finalize(object);
}

// WebKit may pass null for results it doesn't want, so each pointer is tested. The text and the
// underline list are new allocations that the caller frees.
void im_preedit(WebKitInputMethodContext* context, gchar** text, GList** underlines, guint* cursor_offset) {
  BrowserIM* im = BROWSER_IM(context);
  const gchar* preedit = im->preedit_text ? im->preedit_text : "";
  if (text) *text = g_strdup(preedit);
  if (underlines) {
    *underlines = nullptr;
    // One underline spans the whole composition, counted in characters and not bytes: "né" is
    // three bytes but gives the range 0 to 2. An empty composition gets no underline.
    if (preedit[0] != '\0')
      *underlines = g_list_prepend(
          nullptr, webkit_input_method_underline_new(0, static_cast<guint>(g_utf8_strlen(preedit, -1))));
  }
  if (cursor_offset) *cursor_offset = im->preedit_cursor;
}

gboolean im_filter(WebKitInputMethodContext*, GdkEventKey*) { return FALSE; }
void im_focus_in(WebKitInputMethodContext* context) { send_focus(BROWSER_IM(context), true); }
void im_focus_out(WebKitInputMethodContext* context) { send_focus(BROWSER_IM(context), false); }

void im_cursor(WebKitInputMethodContext* context, int x, int y, int width, int height) {
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "caret");
  json_builder_begin_array(builder);
  for (int v : {x, y, width, height}) json_builder_add_int_value(builder, v);
  json_builder_end_array(builder);
  json_builder_end_object(builder);
  send_state(BROWSER_IM(context), builder);
}

void im_surrounding(WebKitInputMethodContext* context, const gchar* text, guint length, guint cursor_index,
                    guint selection_index) {
  // A password's text never leaves the page.
  if (webkit_input_method_context_get_input_purpose(context) == WEBKIT_INPUT_PURPOSE_PASSWORD) return;
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "text");
  if (text) {
    // `length` is in bytes and bounds the copy, which also gives the builder the terminated string
    // it needs.
    gchar* copy = g_strndup(text, length);
    json_builder_add_string_value(builder, copy);
    g_free(copy);
  } else {
    json_builder_add_null_value(builder);
  }
  json_builder_set_member_name(builder, "focused");
  // Surrounding text implies focus, so this packet repeats the flag that `send_focus` sends.
  json_builder_add_boolean_value(builder, TRUE);
  json_builder_set_member_name(builder, "cursor");
  json_builder_add_int_value(builder, cursor_index);
  json_builder_set_member_name(builder, "selection");
  json_builder_add_int_value(builder, selection_index);
  json_builder_end_object(builder);
  send_state(BROWSER_IM(context), builder);
}

}  // namespace

static void browser_im_class_init(BrowserIMClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = im_finalize;
  auto* context_class = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
  context_class->get_preedit = im_preedit;
  context_class->filter_key_event = im_filter;
  context_class->notify_focus_in = im_focus_in;
  context_class->notify_focus_out = im_focus_out;
  context_class->notify_cursor_area = im_cursor;
  context_class->notify_surrounding = im_surrounding;
}

static void browser_im_init(BrowserIM* im) {
  im->preedit_text = g_strdup("");
  im->preedit_cursor = 0;
}

namespace tessarin::browser_webview {

BrowserIM* browser_im_new(std::uint32_t page_id) {
  auto* im = BROWSER_IM(g_object_new(BROWSER_TYPE_IM, nullptr));
  im->page_id = page_id;
  return im;
}

void browser_im_preedit(BrowserIM* im, const std::string& text) {
  // Has to test the old text before it is replaced: composing "k" and then "ka" emits started once
  // and changed twice.
  if (im->preedit_text[0] == '\0') g_signal_emit_by_name(im, "preedit-started");
  g_free(im->preedit_text);
  im->preedit_text = g_strdup(text.c_str());
  // The cursor sits after the last character, so "ka" gives 2.
  im->preedit_cursor = static_cast<guint>(g_utf8_strlen(im->preedit_text, -1));
  g_signal_emit_by_name(im, "preedit-changed");
}

// Empties the fields before emitting, so a handler that asks for the preedit during either signal
// gets no text and cursor 0.
void browser_im_unmark(BrowserIM* im) {
  g_free(im->preedit_text);
  im->preedit_text = g_strdup("");
  im->preedit_cursor = 0;
  g_signal_emit_by_name(im, "preedit-changed");
  g_signal_emit_by_name(im, "preedit-finished");
}

// The final text is delivered first and the composition is cleared afterwards, which ends it with
// the same signals as a plain unmark.
void browser_im_commit(BrowserIM* im, const std::string& text) {
  g_signal_emit_by_name(im, "committed", text.c_str());
  browser_im_unmark(im);
}

}  // namespace tessarin::browser_webview
