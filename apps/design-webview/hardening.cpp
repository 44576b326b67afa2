#include "design-webview/hardening.hpp"

#include <glib.h>

#include <string_view>

namespace tessarin::design_webview {

std::vector<std::string> required_features() {
  std::vector<std::string> names = {"LinkPreconnect", "LinkDNSPrefetchEnabled", "WebTransportEnabled",
                                    "SharedWorkerEnabled"};
  // Tests name a feature no WebKit has, to see a page refuse to load. It
  // can only add to the list, so it can only make the check stricter.
  if (const char* extra = g_getenv("TESSARIN_DESIGN_WEBVIEW_EXTRA_REQUIRED_FEATURE"); extra && *extra)
    names.emplace_back(extra);
  return names;
}

const std::vector<std::string>& also_features() {
  static const std::vector<std::string> names = {"HTTPEquivEnabled", "LinkPreconnectEarlyHintsEnabled",
                                                 "LinkPrefetchEnabled", "SpeculationRulesPrefetchEnabled",
                                                 "SpeechSynthesisAPIEnabled"};
  return names;
}

namespace {

WebKitFeature* find_exact(WebKitFeatureList* features, const char* identifier) {
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) return feature;
  }
  return nullptr;
}

// WebKitGTK 2.50 dropped the "Enabled" suffix from several identifiers
// ("SharedWorkerEnabled" became "SharedWorker"): the same feature under its
// newer name is switched off just the same.
WebKitFeature* find_feature(WebKitFeatureList* features, const std::string& name) {
  if (WebKitFeature* feature = find_exact(features, name.c_str())) return feature;
  constexpr std::string_view suffix = "Enabled";
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return nullptr;
  return find_exact(features, name.substr(0, name.size() - suffix.size()).c_str());
}

}  // namespace

std::optional<std::string> harden_settings(WebKitSettings* settings, const std::vector<std::string>& required) {
  webkit_settings_set_enable_webrtc(settings, FALSE);
  // Deprecated, yet still the setting the view reads back.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  webkit_settings_set_enable_dns_prefetching(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
  if (webkit_settings_get_enable_webrtc(settings)) return "enable-webrtc";
  if (webkit_settings_get_enable_dns_prefetching(settings)) return "enable-dns-prefetching";
#pragma GCC diagnostic pop

  WebKitFeatureList* features = webkit_settings_get_all_features();
  std::optional<std::string> failed;
  for (const auto& name : required) {
    WebKitFeature* feature = find_feature(features, name);
    if (feature != nullptr) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    if (feature == nullptr || webkit_settings_get_feature_enabled(settings, feature)) failed = name;
  }
  for (const auto& name : also_features())
    if (WebKitFeature* feature = find_feature(features, name))
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  webkit_feature_list_unref(features);
  return failed;
}

}  // namespace tessarin::design_webview
