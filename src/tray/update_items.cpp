/*
 * Runs one update check at a time for a menu item and turns the outcome into a banner and, for a
 * newer version, a download dialog. A click raises a shared `checking` flag and starts a worker,
 * which posts its result to the main thread, where the flag is cleared and the user is told. The
 * item's title and greying are derived from that flag, so code that changes it renders afterwards.
 * A timeout driven by the poll clears it when no result arrives.
 */
#include "tray/update_items.h"

#include <exception>
#include <iostream>
#include <utility>

#include "core/notify.h"
#include "core/paths.h"
#include "support/log.h"
#include "support/unicode.h"
#include "tray/context.h"

namespace pelloran::tray {

namespace {

constexpr const char* LOG_MARSHAL_FAILED = "MARSHAL failed \u2014 menu item restored on the worker";
constexpr const char* LOG_WEDGED = "WEDGED \u2014 worker never reported back; item restored";
constexpr const char* LOG_LATER = "LATER \u2014 user dismissed the update dialog";

// Rethrowing is the way to get at the type behind an exception_ptr. `error` must not be null,
// since rethrowing a null pointer is undefined.
std::string exception_detail(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

UpdateItems::UpdateItems(TrayContext& ctx) : ctx_(ctx) {
  item_ = MenuItem::item(updates::update_menu_line(false), [this] { check_for_updates(); });
}

void UpdateItems::check_for_updates() {
  if (state_->checking) return;
  updates::log(std::string("CHECK \u2014 asked from the menu (running ") + VERSION + ")");
  const updates::Site& site = ctx_.deps().update_site;
  if (site.host.empty()) {
    // A build without a site has nobody to ask: the answer is known here, so no worker starts
    // and nothing touches the network.
    const updates::Result result = updates::check(VERSION, site);
    updates::log(updates::result_log_line(result, VERSION, site));
    // Called directly because a menu action is already on the main thread; `checking` was not
    // raised on this path.
    update_done(result);
    return;
  }
  // Raised before the worker starts: work may run inline, and a flag set afterwards could
  // overwrite the release and leave the item greyed.
  state_->checking = true;
  started_at_ = ctx_.deps().clocks.monotonic();
  wedged_notified_ = false;
  render_updates();
  update_worker_start();
}

void UpdateItems::update_worker_start() {
  const TrayDeps& deps = ctx_.deps();
  // The worker gets its inputs by value and hands the result over by a post, which runs only
  // while the tray lives; `state` is all it touches itself.
  auto work = [this, state = state_, check = deps.check_updates, site = deps.update_site,
               post = ctx_.main_poster()] {
    bool handed_over = false;
    try {
      updates::Result result;
      try {
        if (!check) throw std::runtime_error("no update check configured");
        result = check();
      } catch (...) {
        // A throw becomes an error result, so it takes the same log and post path as an ordinary
        // answer.
        result.kind = std::string(updates::ERROR);
        result.reason = updates::reason_text(updates::REASON_UNKNOWN, site);
        result.detail = "updates.check raised " + exception_detail(std::current_exception());
        updates::log(support::truncate_codepoints("RAISED \u2014 " + result.detail,
                                                  updates::RAISED_LINE_CHARS));
      }
      updates::log(updates::result_log_line(result, VERSION, site));
      try {
        post([this, result] { update_done(result); });
        // Reached only when the post did not throw; otherwise the block below releases the item.
        handed_over = true;
      } catch (...) {
        updates::log(LOG_MARSHAL_FAILED);
      }
    } catch (...) {
    }
    if (!handed_over) {
      // Nothing will reach the main thread with this result: give the item back from here.
      state->checking = false;
      // This post may fail too. The flag is already clear by then, so the next render_updates
      // corrects the title.
      try {
        post([this] { render_updates(); });
      } catch (...) {
      }
    }
  };
  // If no worker could be started, nothing else would clear the flag before the timeout.
  try {
    ctx_.start_worker(std::move(work));
  } catch (const std::exception& e) {
    support::log_error("cannot start the update check: ", e.what());
    state_->checking = false;
    render_updates();
  }
}

void UpdateItems::update_done(const updates::Result& result) {
  state_->checking = false;
  render_updates();
  if (ctx_.quitting()) return;
  const updates::Notice banner = updates::update_notification(result, VERSION);
  ctx_.notify(banner.title, banner.message, result.failed() ? notify::KIND_ERROR : "");
  if (!result.update_available()) return;

  const updates::Site& site = ctx_.deps().update_site;
  ctx_.shell().activate();
  AlertSpec spec;
  spec.title = std::string(APP_NAME) + " " + result.version + " is available";
  spec.message = updates::update_dialog_message(result, VERSION);
  spec.buttons = {"Download", "Later"};
  // The answer is compared with the button order above: 0 is Download, and any other value counts
  // as Later.
  if (ctx_.shell().alert(spec) != 0) {
    updates::log(LOG_LATER);
    return;
  }
  // The link comes from the check's result, so it is tested against the configured site before the
  // desktop opens it.
  if (updates::is_trusted_url(result.url, site)) {
    ctx_.deps().desktop->open(result.url);
    updates::log("DOWNLOAD \u2014 opened " + result.url);
    return;
  }
  updates::log("BLOCKED \u2014 refused to open '" + result.url + "'");
  ctx_.notify(std::string(APP_NAME) + " \u2014 download link looked wrong",
              "That update link didn't point at " + site.host + ", so " + APP_NAME +
                  " didn't open it. Visit " + site.host + " directly.",
              notify::KIND_ERROR);
}

void UpdateItems::render_updates() {
  const bool checking = state_->checking;
  const std::string line = updates::update_menu_line(checking);
  // The remembered values start as nullopt, so the first call writes both title and greying.
  if (last_update_line_ != line) {
    item_->set_title(line);
    last_update_line_ = line;
  }
  const bool enabled = !checking;
  if (last_update_enabled_ != enabled) {
    set_item_enabled(*item_, enabled);
    last_update_enabled_ = enabled;
  }
}

void UpdateItems::check_wedged(double now_monotonic) {
  // With the limit of 90 seconds, a check started at 1000 is due once the clock passes 1090.
  CheckInFlight check{state_->checking, started_at_, wedged_notified_};
  if (!release_if_wedged(check, now_monotonic, UPDATE_CHECK_TIMEOUT_S)) return;
  // This releases the item without stopping the worker; a late result still goes through
  // update_done.
  state_->checking = false;
  render_updates();
  if (!wedged_notified_) {
    wedged_notified_ = true;
    ctx_.notify(std::string(APP_NAME) + " \u2014 update check didn't finish",
                std::string(updates::REASON_UNKNOWN), notify::KIND_ERROR);
  }
  updates::log(LOG_WEDGED);
}

}  // namespace pelloran::tray
