// A FakeDesktop with the shell's states and a private configuration folder,
// for the window, docking, tray and hover tests of the shell.
#pragma once

#include <gtest/gtest.h>

#include "shell/app_run.h"
#include "shell/command_table.h"
#include "shell/shell_flags.h"
#include "tests/integration/desktop/command_test_support.h"
#include "tests/integration/desktop/fake_desktop.h"
#include "tests/support/temp_dir.h"

namespace omvi::testing {

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app.config_path = config.path() / "config";
    shell::register_states(app.states());
    app.states().manage(std::make_shared<shell::CommandServices>(shell::CommandServices{runner, nullptr, nullptr}));
  }

  // A synchronous call; the answer is checked to come exactly once.
  Answer call(const std::string& name, const std::string& args = "{}") {
    Call c(app, name, args);
    runner->run_all();
    EXPECT_EQ(c.answer->count, 1) << name;
    return *c.answer;
  }

  shell::ShellFlags& flags() { return app.states().get<shell::ShellFlags>(); }

  // The events sent so far with this name, in order.
  std::vector<FakeDesktop::Emitted> events(const std::string& name) {
    std::vector<FakeDesktop::Emitted> out;
    for (auto& e : app.emitted())
      if (e.event == name) out.push_back(e);
    return out;
  }

  // A window at physical position (x, y) of size (w, h).
  void window(const std::string& label, bool visible, int x, int y, uint32_t w, uint32_t h) {
    app.windows[label] = FakeDesktop::FakeWindow{visible, false, {x, y}, {w, h}};
  }

  TempDir config{"omvi-shell"};
  FakeDesktop app;
  std::shared_ptr<ManualTaskRunner> runner = std::make_shared<ManualTaskRunner>();
};

}  // namespace omvi::testing
