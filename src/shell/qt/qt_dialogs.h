#pragma once
// The tray's modal windows on Qt Widgets. Each runs its own event loop (timers and posted
// tasks keep running meanwhile) and returns when the user answers.

#include <QStringList>
#include <cstddef>
#include <string>
#include <vector>

#include "tray/shell.h"

namespace pelloran::shell {

// The index of the button pressed; Escape or closing the window answers the second button
// (the first when there is only one).
std::size_t run_alert(const tray::AlertSpec& spec);
// The button pressed (same rule as run_alert) and the text in the field at that moment.
tray::TextInputResult run_text_input(const tray::TextInputSpec& spec);
// Chosen paths in the dialog's order; empty when cancelled.
std::vector<std::string> run_open_panel(const tray::OpenPanelSpec& spec);

// The open panel's filters for media kinds ("audio", "video"): first one filter with the file
// name patterns of every type the shared-mime-info database files under those kinds (as a
// file manager sees them), then "All files (*)". Empty when no kind is given (or the database
// knows none), which leaves the panel without a filter.
QStringList media_name_filters(const std::vector<std::string>& kinds);

}  // namespace pelloran::shell
