// A small tray on QtShell for the Qt shell tests: a menu with every kind of row and actions
// that change other rows, a repeating timer that cancels itself, a worker thread that posts
// to the main thread, and SIGTERM/SIGINT wired to quit(0). The test reads the menu back over
// D-Bus and clicks it as a desktop's tray host would.
//
//   qt_shell_probe          with the tray
//   qt_shell_probe --ask    the same, plus "Ask"/"Type"/"Choose file" rows that open modal
//                           dialogs

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/ports.h"
#include "shell/qt/qt_shell.h"

using pelloran::tray::AlertSpec;
using pelloran::tray::MenuItem;
using pelloran::tray::OpenPanelSpec;
using pelloran::tray::TextInputSpec;

// Builds one menu whose actions change titles, ticks, visibility or submenus, so a client that
// sees only the menu can tell which action ran. The status, timer and worker rows serve as result
// displays. Menu, timer and worker thread are set up first, then shell.run takes over the main
// thread until the quit row or a termination signal calls quit. The callbacks hold main's locals
// by reference, which works because main stays in run while they are in use.
int main(int argc, char** argv) {
  pelloran::platform::install_platform_ports();
  pelloran::shell::QtShell shell(argc, argv);
  // Noted before the worker exists; the posted tasks and the terminate handler compare their own
  // thread with it.
  const auto main_thread = std::this_thread::get_id();

  auto root = MenuItem::submenu("");
  auto status = MenuItem::item("Status: starting");
  auto greyed = MenuItem::item("Greyed row", [] {});
  // Disabled although it has an action, unlike the status row, which has none.
  pelloran::tray::set_item_enabled(*greyed, false);
  auto hidden = MenuItem::item("Hidden row", [] {});
  hidden->set_hidden(true);
  auto checked = MenuItem::item("Checked row");
  checked->set_checked(true);
  // Attached in a second step because the action uses the row itself. The capture is by reference,
  // so the row does not own itself.
  checked->set_action([&] { checked->set_checked(!checked->checked()); });
  auto refuses = MenuItem::item("Refuses to toggle", [] {});
  // The action leaves the tick alone, so the row stays checked after a click, whatever a host may
  // draw by itself.
  refuses->set_checked(true);
  auto more = MenuItem::submenu("More");
  more->add(MenuItem::item("Alpha", [] {}));
  more->add(MenuItem::separator());
  more->add(MenuItem::item("Beta"));
  auto timer_row = MenuItem::item("Timer: 0 ticks");
  auto worker_row = MenuItem::item("Worker: waiting");

  root->add(status);
  root->add(greyed);
  root->add(hidden);
  root->add(checked);
  root->add(refuses);
  root->add(MenuItem::separator());
  root->add(more);
  // "&" marks a mnemonic in Qt and "_" does in dbusmenu, so this title shows whether both survive
  // as plain characters.
  root->add(
      MenuItem::item("Rename status", [&] { status->set_title("Status: renamed & ready_now"); }));
  root->add(MenuItem::item("Grow More", [&] { more->add(MenuItem::item("Gamma", [] {})); }));
  // The inner [&] reaches main's `status`, not this action's frame, so it still holds when Delta
  // is clicked later.
  root->add(MenuItem::item("Replace More", [&] {
    more->clear();
    more->add(MenuItem::item("Delta", [&] { status->set_title("Status: Delta clicked"); }));
  }));
  root->add(MenuItem::item("Show hidden", [&] { hidden->set_hidden(false); }));
  root->add(
      MenuItem::item("Enable greyed", [&] { pelloran::tray::set_item_enabled(*greyed, true); }));
  root->add(MenuItem::item("Disable me", [] {}));
  // This row has no variable of its own, so it is fetched back from the menu. A weak pointer keeps
  // the action from owning the row that owns it.
  root->children().back()->set_action([row = std::weak_ptr<MenuItem>(root->children().back())] {
    if (auto self = row.lock()) pelloran::tray::set_item_enabled(*self, false);
  });
  root->add(MenuItem::item("Throws", [] { throw std::runtime_error("a failing action"); }));
  root->add(timer_row);
  root->add(worker_row);
  if (argc > 1 && std::strcmp(argv[1], "--ask") == 0) {
    root->add(MenuItem::item("Ask", [&] {
      const auto answer = shell.alert(AlertSpec{"Question", "Pick one", {"Yes", "No", "Later"}});
      status->set_title("Alert answer: " + std::to_string(answer));
    }));
    // The title joins button number and text: button 0 with "old" left in the field reads "Input
    // answer: 0 old".
    root->add(MenuItem::item("Type", [&] {
      TextInputSpec spec;
      spec.title = "Key";
      spec.message = "Paste your key";
      spec.default_text = "old";
      spec.secure = true;
      spec.buttons = {"Save", "Cancel"};
      const auto answer = shell.text_input(spec);
      status->set_title("Input answer: " + std::to_string(answer.button) + " " + answer.text);
    }));
    root->add(MenuItem::item("Choose file", [&] {
      OpenPanelSpec spec;
      spec.message = "Choose a recording";
      spec.multiple = true;
      spec.media_kinds = {"audio", "video"};
      // getenv gives null when HOME is unset, and a string cannot be made from null.
      if (const char* home = std::getenv("HOME")) spec.start_dir = home;
      std::string shown = "Panel answer:";
      // With no path returned the title stays "Panel answer:".
      for (const auto& path : shell.open_panel(spec)) shown += " " + path;
      status->set_title(shown);
    }));
  }
  root->add(MenuItem::separator());
  auto quit = MenuItem::item("Quit probe", [&] { shell.quit(0); });
  quit->set_key_equivalent("q");
  root->add(quit);

  shell.set_status_icon({"", true, "\u2609"});
  shell.set_tooltip("Probe tooltip");
  shell.set_menu(root);

  int ticks = 0;
  pelloran::tray::TimerId timer = 0;
  // The callback reads `timer` by reference because the id is known only once add_timer returns.
  // The third tick cancels the timer from inside its own callback, so the row stops at "Timer: 3
  // ticks".
  timer = shell.add_timer(0.05, [&] {
    ++ticks;
    timer_row->set_title("Timer: " + std::to_string(ticks) + " ticks");
    if (ticks == 3) shell.cancel_timer(timer);
  });

  // Many small tasks from another thread: all must run, in order, on the main thread.
  constexpr int TASKS = 200;
  int ran = 0;
  // Atomic because it is written in just the case where a task runs on the wrong thread.
  std::atomic<bool> off_main{false};
  // Starts before shell.run, so tasks may be queued before the loop is running.
  std::thread worker([&] {
    for (int i = 1; i <= TASKS; ++i) {
      // `i` is copied, as the loop has moved on by the time the task runs.
      shell.post_to_main([&, i] {
        if (std::this_thread::get_id() != main_thread) off_main = true;
        // Advances only on the next number in line. If 5 ran before 4, `ran` would go from 3 to 4
        // and stick there, and the row would say 4 tasks instead of 200.
        if (i == ran + 1) ran = i;
        if (i == TASKS) {
          worker_row->set_title(off_main ? "Worker: a task ran off the main thread"
                                         : "Worker: " + std::to_string(ran) + " tasks in order");
        }
      });
    }
  });

  shell.on_terminate([&] {
    // std::endl flushes, so the line is out before the quit.
    std::cout << "terminate on " << (std::this_thread::get_id() == main_thread ? "main" : "other")
              << " thread" << std::endl;
    shell.quit(0);
  });
  const int status_code = shell.run();
  // Joined before returning, since destroying a joinable std::thread ends the program through
  // std::terminate.
  worker.join();
  return status_code;
}
