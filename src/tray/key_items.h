#pragma once
// The API key dialog: reached from the status line while no key is known, from the setup
// checklist and from Settings. Nothing here contacts the network; the key is not checked.

#include <string>

namespace pelloran::tray {

class TrayContext;

// The transcription service's web pages, from the "assemblyai_web_origin" setting (https only).
std::string signup_page_url();
std::string dashboard_page_url();

class KeyItems {
 public:
  explicit KeyItems(TrayContext& ctx) : ctx_(ctx) {}
  // Menu action: the "Connect AssemblyAI" alert, then the key input window.
  void set_api_key();
  // The key input window; true when a key was saved.
  bool _ask_api_key();

 private:
  TrayContext& ctx_;
};

}  // namespace pelloran::tray
