// Owning holders for GLib's reference-counted and heap values, so every
// object a page keeps is released on every path.
#pragma once

#include <memory>
#include <utility>

#include <glib-object.h>

namespace tessarin::webview {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

// A strong reference to a GObject; `adopt` takes one the caller owns,
// `retain` adds one.
template <typename T>
class GRef {
public:
  GRef() = default;
  static GRef adopt(T* p) { return GRef(p); }
  static GRef retain(T* p) {
    if (p) g_object_ref(p);
    return GRef(p);
  }
  T* get() const { return p_.get(); }
  T* release() { return p_.release(); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }

private:
  explicit GRef(T* p) : p_(p) {}
  std::unique_ptr<T, GObjectUnref> p_;
};

using GString = std::unique_ptr<gchar, GFree>;

}  // namespace tessarin::webview
