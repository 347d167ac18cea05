// QtShell on a real X server and a private session bus: the probe tray (tools/qt_shell_probe)
// registers its status item with a stand-in tray host, and the test reads its menu back and
// clicks it over com.canonical.dbusmenu, as a desktop's panel does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qt_desktop.h"
#include "support/json.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::CHANGE_DEADLINE_S;
using testing::Child;
using testing::EXIT_DEADLINE_S;
using testing::exited_zero;
using testing::find_row;
using testing::ITEM_DEADLINE_S;
using testing::QtDesktop;
using testing::TestEnv;
using testing::wait_until;

class QtShellTest : public ::testing::Test {
 protected:
  void SetUp() override { desktop_ = std::make_unique<QtDesktop>(env_); }

  // Starts the probe tray and waits for its status item (when a tray host runs).
  void start_probe(const std::vector<std::string>& args = {}, bool expect_item = true) {
    probe_.reset();
    desktop_->forget_items();
    std::vector<std::string> argv{(fs::path(PELLORAN_TEST_TOOLS_DIR) / "qt_shell_probe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    probe_ = std::make_unique<Child>(argv, env_.root() / "probe.log");
    if (!expect_item) return;
    bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S);
    ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << probe_->output();
  }

  json rows() const { return desktop_->rows(bus_); }

  bool wait_for_row(const std::string& label, const std::string& field, const json& want) const {
    return desktop_->wait_for_row(bus_, label, field, want, CHANGE_DEADLINE_S);
  }

  void click(const std::string& label) const {
    const auto r = desktop_->menu(bus_, {"click", label});
    ASSERT_EQ(r.status, 0) << r.err << probe_->output();
  }

  TestEnv env_;
  std::unique_ptr<QtDesktop> desktop_;
  std::unique_ptr<Child> probe_;  // ends before the desktop it runs on
  std::string bus_;
};

TEST_F(QtShellTest, MenuShowsEveryKindOfRowAndTheIcon) {
  desktop_->start_tray_host();
  start_probe();
  const json menu = rows();

  const std::vector<std::string> want_rows{"Status: starting",
                                           "Greyed row",
                                           "Hidden row",
                                           "Checked row",
                                           "Refuses to toggle",
                                           "---",
                                           "More",
                                           "Rename status",
                                           "Grow More",
                                           "Replace More",
                                           "Show hidden",
                                           "Enable greyed",
                                           "Disable me",
                                           "Throws",
                                           "Timer: ",
                                           "Worker: ",
                                           "---",
                                           "Quit probe"};
  const auto got_rows = testing::row_labels(menu);
  ASSERT_EQ(got_rows.size(), want_rows.size()) << menu.dump(1);
  for (std::size_t i = 0; i < want_rows.size(); ++i) {
    EXPECT_EQ(got_rows[i].rfind(want_rows[i], 0), 0u) << "row " << i << ": " << got_rows[i];
  }

  struct Case {
    const char* label;
    bool enabled;
    bool visible;
    bool check_mark;
    json shortcut;
  };
  const Case cases[] = {
      {"Status: starting", false, true, false, json::array()},  // no action: greyed
      {"Greyed row", false, true, false, json::array()},        // action moved to the stash
      {"Hidden row", false, false, false, json::array()},
      {"Checked row", true, true, true, json::array()},
      {"Refuses to toggle", true, true, true, json::array()},
      {"More", true, true, false, json::array()},  // a submenu opens without an action
      {"Alpha", true, true, false, json::array()},
      {"Beta", false, true, false, json::array()},
      {"Rename status", true, true, false, json::array()},
      {"Quit probe", true, true, false, json::array({json::array({"Control", "Q"})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const json* row = find_row(menu, c.label);
    ASSERT_NE(row, nullptr) << menu.dump(1);
    EXPECT_EQ((*row)["enabled"], c.enabled);
    EXPECT_EQ((*row)["visible"], c.visible);
    // Checked: a check mark that is on. Unchecked: no check box at all.
    EXPECT_EQ((*row)["toggle_type"], c.check_mark ? "checkmark" : "");
    if (c.check_mark) {
      EXPECT_EQ((*row)["toggle_state"], 1);
    }
    EXPECT_EQ((*row)["shortcut"], c.shortcut);
  }
  EXPECT_EQ(json(testing::row_labels((*find_row(menu, "More"))["children"])),
            json({"Alpha", "---", "Beta"}));

  const auto item = desktop_->menu(bus_, {"item"});
  ASSERT_EQ(item.status, 0) << item.err;
  const json props = support::parse_json(item.out).value_or(json::object());
  EXPECT_EQ(props["tooltip"], "Probe tooltip");
  // The glyph drawn at 44 px: some pixels, far from a filled square.
  EXPECT_EQ(props["icon"]["width"], 44);
  EXPECT_GT(props["icon"]["opaque"], 20) << props.dump();
  EXPECT_LT(props["icon"]["opaque"], 44 * 44 / 2) << props.dump();
}

TEST_F(QtShellTest, ClicksRunTheModelsActionsAndItsChangesReachTheMenu) {
  desktop_->start_tray_host();
  start_probe();
  // In order: each case starts from the menu the previous ones left.
  struct Case {
    const char* click;
    const char* row;  // the row to look at afterwards, by the label it then shows
    const char* field;
    json want;
  };
  const Case cases[] = {
      // A throwing action is reported and the tray carries on.
      {"Throws", "Throws", "enabled", true},
      // '&' and '_' reach the panel as typed, not as mnemonics.
      {"Rename status", "Status: renamed & ready_now", "enabled", false},
      {"Grow More", "More", "children", {"Alpha", "---", "Beta", "Gamma"}},
      // A submenu emptied and refilled: the new row is shown and its click is wired.
      {"Replace More", "More", "children", {"Delta"}},
      {"Delta", "Status: Delta clicked", "enabled", false},
      {"Show hidden", "Hidden row", "visible", true},
      {"Enable greyed", "Greyed row", "enabled", true},
      {"Disable me", "Disable me", "enabled", false},
      // The action unchecks its row: still a toggle (state 0 is only exported for one), and
      // a second click checks it again.
      {"Checked row", "Checked row", "toggle_state", 0},
      {"Checked row", "Checked row", "toggle_state", 1},
      // Qt flips a check mark on a click by itself; the model, still checked, wins.
      {"Refuses to toggle", "Refuses to toggle", "toggle_state", 1},
      {"Refuses to toggle", "Refuses to toggle", "toggle_type", "checkmark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.click);
    // The host's click call is answered once the action has run.
    click(c.click);
    EXPECT_TRUE(wait_for_row(c.row, c.field, c.want)) << rows().dump(1);
  }
  EXPECT_TRUE(probe_->running());
  EXPECT_NE(probe_->output().find("a failing action"), std::string::npos) << probe_->output();
}

TEST_F(QtShellTest, TimerRepeatsUntilCancelledAndWorkerTasksRunInOrderOnTheMainThread) {
  desktop_->start_tray_host();
  start_probe();
  EXPECT_TRUE(wait_for_row("Worker: 200 tasks in order", "enabled", false)) << rows().dump(1);
  ASSERT_TRUE(wait_for_row("Timer: 3 ticks", "enabled", false)) << rows().dump(1);
  // The tick that cancelled its own timer was the last: ten intervals bring no fourth.
  EXPECT_FALSE(wait_until([&] { return find_row(rows(), "Timer: 4 ticks") != nullptr; }, 0.5));
}

TEST_F(QtShellTest, TerminatingSignalsAndQuitEndTheEventLoopWithStatusZero) {
  desktop_->start_tray_host();
  struct Case {
    const char* name;
    int signal;  // 0: click "Quit probe"
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"Quit item", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_probe();
    if (c.signal != 0) {
      probe_->signal(c.signal);
    } else {
      click("Quit probe");
    }
    const auto status = probe_->wait_exit(EXIT_DEADLINE_S);
    EXPECT_TRUE(exited_zero(status)) << (status ? *status : -1) << probe_->output();
    if (c.signal != 0) {
      // The handler ran on the main thread, not in the signal handler.
      EXPECT_NE(probe_->output().find("terminate on main thread"), std::string::npos)
          << probe_->output();
    }
  }
}

TEST_F(QtShellTest, DialogsAnswerTheKeyboard) {
  desktop_->start_tray_host();
  start_probe({"--ask"});
  const std::string recording = env_.write_file(env_.home() / "talk.m4a", "").string();
  struct Case {
    std::string click;
    std::string window;                          // the dialog's window title
    std::vector<std::vector<std::string>> keys;  // xdotool commands, in order
    std::string shown;                           // the status row afterwards
  };
  const Case cases[] = {
      {"Ask",
       "Pelloran",
       {{"key", "Return"}},
       "Alert answer: 0"},  // the first button is the default
      {"Ask", "Pelloran", {{"key", "Escape"}}, "Alert answer: 1"},  // the second cancels
      {"Type", "Key", {{"type", "s3cret"}, {"key", "Return"}}, "Input answer: 0 s3cret"},
      {"Type", "Key", {{"key", "Escape"}}, "Input answer: 1 old"},
      {"Choose file",
       "Choose a recording",
       {{"type", recording}, {"key", "Return"}},
       "Panel answer: " + recording},
      {"Choose file", "Choose a recording", {{"key", "Escape"}}, "Panel answer:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.click + " → " + c.shown);
    // The click returns only when the dialog is answered: run it beside the test.
    Child clicker(
        {"/usr/bin/python3", (testing::scripts_dir() / "menu.py").string(), bus_, "click", c.click},
        env_.root() / "click.log");
    const auto found = testing::run_command(
        {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + c.window + "$"},
        ITEM_DEADLINE_S);
    ASSERT_EQ(found.status, 0) << found.err << probe_->output();
    const std::string window = found.out.substr(0, found.out.find('\n'));
    // Typed through XTEST into the focused window, as a keyboard would.
    const auto focus = testing::run_command({"xdotool", "windowfocus", window});
    ASSERT_EQ(focus.status, 0) << focus.err;
    for (const auto& k : c.keys) {
      std::vector<std::string> argv{"xdotool", k[0]};
      argv.insert(argv.end(), k.begin() + 1, k.end());
      const auto typed = testing::run_command(argv);
      ASSERT_EQ(typed.status, 0) << typed.err;
    }
    EXPECT_TRUE(exited_zero(clicker.wait_exit(CHANGE_DEADLINE_S))) << clicker.output();
    EXPECT_TRUE(wait_for_row(c.shown, "enabled", false)) << rows().dump(1);
  }
}

// The names of the accessibles that `a11y.py json` listed.
std::vector<std::string> names_of(const json& nodes) {
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n[2]);
  return names;
}

// The entries of the first combo box whose name starts with `prefix`, in order.
std::vector<std::string> combo_entries(const json& nodes, const std::string& prefix) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i][1] != "combo box" || nodes[i][2].get<std::string>().rfind(prefix, 0) != 0) {
      continue;
    }
    const int depth = nodes[i][0];
    for (std::size_t j = i + 1; j < nodes.size() && nodes[j][0].get<int>() > depth; ++j) {
      if (nodes[j][1] == "list item") entries.push_back(nodes[j][2]);
    }
    break;
  }
  return entries;
}

TEST_F(QtShellTest, TheOpenPanelOffersAudioAndVideoByTypeThenAllFiles) {
  desktop_->start_tray_host();
  desktop_->start_accessibility();
  start_probe({"--ask"});
  // Formats a hand-made list of extensions missed, and a file that is not media.
  const std::vector<std::string> media = {"standup.opus", "room.mka", "screen share.webm"};
  for (const auto& name : media) env_.write_file(env_.home() / name, "");
  env_.write_file(env_.home() / "notes.txt", "");

  for (std::size_t i = 0; i < media.size(); ++i) {
    SCOPED_TRACE(media[i]);
    const std::string path = (env_.home() / media[i]).string();
    Child clicker({"/usr/bin/python3", (testing::scripts_dir() / "menu.py").string(), bus_, "click",
                   "Choose file"},
                  env_.root() / "click.log");
    const auto found = testing::run_command(
        {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Choose a recording$"},
        ITEM_DEADLINE_S);
    ASSERT_EQ(found.status, 0) << found.err << probe_->output();
    if (i == 0) {
      // The panel lists the folder as it reads it; the media files show once it has.
      json shown;
      const bool listed = wait_until(
          [&] {
            shown = desktop_->accessibles();
            const auto names = names_of(shown);
            return std::all_of(media.begin(), media.end(), [&](const std::string& m) {
              return std::find(names.begin(), names.end(), m) != names.end();
            });
          },
          CHANGE_DEADLINE_S);
      ASSERT_TRUE(listed) << shown.dump(1);
      const auto names = names_of(shown);
      EXPECT_EQ(std::find(names.begin(), names.end(), "notes.txt"), names.end()) << shown.dump(1);
      EXPECT_EQ(combo_entries(shown, "Audio and video files"),
                (std::vector<std::string>{"Audio and video files", "All files"}))
          << shown.dump(1);
    }
    const std::string window = found.out.substr(0, found.out.find('\n'));
    ASSERT_EQ(testing::run_command({"xdotool", "windowfocus", window}).status, 0);
    ASSERT_EQ(testing::run_command({"xdotool", "type", path}).status, 0);
    ASSERT_EQ(testing::run_command({"xdotool", "key", "Return"}).status, 0);
    EXPECT_TRUE(exited_zero(clicker.wait_exit(CHANGE_DEADLINE_S))) << clicker.output();
    EXPECT_TRUE(wait_for_row("Panel answer: " + path, "enabled", false)) << rows().dump(1);
  }
}

// The shell only logs the missing tray; what stands in for the icon, and the banner that says
// so, are the tray's (float_qt_test).
TEST_F(QtShellTest, WithoutATrayHostItSaysSoOnceAndKeepsRunning) {
  start_probe({}, false);
  const std::string line = "no system tray was found";
  ASSERT_TRUE(
      wait_until([&] { return probe_->output().find(line) != std::string::npos; }, ITEM_DEADLINE_S))
      << probe_->output();
  // Still running a while later, having said it once.
  EXPECT_FALSE(wait_until([&] { return !probe_->running(); }, 1.0)) << probe_->output();
  const std::string said = probe_->output();
  EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
  probe_->signal(SIGTERM);
  EXPECT_TRUE(exited_zero(probe_->wait_exit(EXIT_DEADLINE_S))) << probe_->output();
}

}  // namespace
}  // namespace pelloran
