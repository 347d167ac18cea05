#include "core/sense/meeting_sense.h"

namespace pelloran::meeting_sense {

std::optional<std::string> family_label(std::string_view bundle, FamilyTable table) {
  for (const FamilyEntry& entry : table) {
    if (bundle == entry.bundle) return std::string(entry.label);
  }
  for (const FamilyEntry& entry : table) {
    if (bundle.size() > entry.bundle.size() && bundle.starts_with(entry.bundle) &&
        bundle[entry.bundle.size()] == '.') {
      return std::string(entry.label);
    }
  }
  return std::nullopt;
}

std::optional<std::string> family_of(std::string_view bundle) {
  if (auto app = family_label(bundle, MEETING_APPS)) return app;
  return family_label(bundle, BROWSERS);
}

LabelSet families(const BundleSet& bundles) {
  LabelSet out;
  for (const std::string& bundle : bundles) {
    if (auto family = family_of(bundle)) out.insert(std::move(*family));
  }
  return out;
}

Classified classify(const BundleSet& bundles) {
  Classified out;
  for (const std::string& bundle : bundles) {
    if (family_label(bundle, MEETING_APPS)) out.apps.insert(bundle);
    if (family_label(bundle, BROWSERS)) out.browsers.insert(bundle);
  }
  return out;
}

std::string source_label(const BundleSet& apps, const BundleSet& browsers) {
  // std::set orders std::string by char_traits<char>, which compares bytes as unsigned:
  // begin() is the smallest by character codes.
  if (!apps.empty()) return family_label(*apps.begin(), MEETING_APPS).value_or(GENERIC_LABEL);
  if (!browsers.empty()) {
    auto browser = family_label(*browsers.begin(), BROWSERS);
    return browser ? *browser + " meeting" : GENERIC_LABEL;
  }
  return GENERIC_LABEL;
}

const LabelSet& app_labels() {
  static const LabelSet labels = [] {
    LabelSet out;
    for (const FamilyEntry& entry : MEETING_APPS) out.emplace(entry.label);
    for (const FamilyEntry& entry : BROWSERS) out.insert(std::string(entry.label) + " meeting");
    out.emplace(GENERIC_LABEL);
    return out;
  }();
  return labels;
}

void SenseKernel::feed(const BundleSet& active, double now, std::optional<bool> calendar_now) {
  const Classified split = classify(active);
  if (split.apps.empty()) {
    app_since_.reset();
  } else if (!app_since_) {
    app_since_ = now;
  }
  if (split.browsers.empty()) {
    browser_since_.reset();
  } else if (!browser_since_) {
    browser_since_ = now;
  }
  if (!split.apps.empty() || !split.browsers.empty()) last_active_at_ = now;

  if (!live_) {
    const bool app_held = app_since_ && now - *app_since_ >= timings_.app_debounce_s;
    const bool browser_witnessed = browser_since_ && calendar_now.value_or(false) &&
                                   now - *browser_since_ >= timings_.browser_cal_debounce_s;
    const bool browser_held =
        browser_since_ && now - *browser_since_ >= timings_.browser_debounce_s;
    if (app_held || browser_witnessed || browser_held) {
      live_ = true;
      ++session_id_;
      label_ = source_label(split.apps, split.browsers);
    }
    return;
  }
  if (!last_active_at_ || now - *last_active_at_ >= timings_.end_grace_s) live_ = false;
}

void SenseKernel::interrupt() {
  live_ = false;
  app_since_.reset();
  browser_since_.reset();
  last_active_at_.reset();
}

}  // namespace pelloran::meeting_sense
