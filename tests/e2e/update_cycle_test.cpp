// The update cycle's wiring in this process: a real update run on the
// cycle's worker thread against virelan-update-server on the build's update
// port (throttled, so the download takes seconds), its messages handed to the
// GUI thread by the toolkit's queue, and the launcher's frame on an Xvfb of
// the test's own, read through its labels. The boot's timer is stopped: the
// test only looks.
#include "launcher/update_cycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/app.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "e2e/launcher_harness.h"
#include "e2e/update_server_process.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_window.h"
#include "support/config_directory.h"

namespace {

using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

// The download's size and the server's rate: about six seconds of download.
constexpr long long build_size = 300000;
constexpr long throttle = 50000;

update_cycle &cycle() { return launcher_update_cycle(); }

// The figures of a line "A of 300.0 KB - R KB/s - about S s left", exactly
// in that form, or false.
bool parse_detail(const std::string &text, double *amount, double *rate, int *left) {
  if (std::sscanf(text.c_str(), "%lf of 300.0 KB - %lf KB/s - about %d s", amount, rate, left) != 3)
    return false;
  char again[128];
  std::snprintf(again, sizeof again, "%.1f of 300.0 KB - %.1f KB/s - about %d s left", *amount,
                *rate, *left);
  return text == again;
}

class UpdateCycleTest : public testing::Test {
 protected:
  // One configuration directory for the program, as start-up makes it: the
  // worker finds its download area through it.
  static void SetUpTestSuite() {
    home_ = new temp_dir;
    setenv("HOME", home_->path().c_str(), 1);
    ASSERT_TRUE(vorn_client_set_up_config_directory(config_directory_base_name));
    const std::string config = vorn_client_get_config_directory();
    build_launcher_paths(config.c_str());
    lock_path.clear();
    lock_path.append((config + "/executables/lock.tmp").c_str());
    mkdir((config + "/executables").c_str(), 0700);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    cycle().reset();
    beta_test_enable = 0;
    const std::string published = server_root_ / "downloads/torvane_v3";
    ASSERT_EQ(std::system(("mkdir -p '" + published + "'").c_str()), 0);
    write_file(published + "/client_v1", std::string(build_size, 'x'));
    ASSERT_EQ(
        std::system(
            (std::string(VIRELAN_MAKE_LIST_PATH) + " '" + published + "' >/dev/null").c_str()),
        0);
    frame_ = new launcher_frame("Virelan Launcher", wxDefaultPosition, wxSize(480, 300));
    frame_->panel.timer.Stop();
    frame_->Show();
  }
  void TearDown() override {
    if (cycle().running()) {
      EXPECT_TRUE(finished(30));
    }
    delete frame_;
    cycle().reset();
    // The next test downloads afresh.
    const std::string exe = std::string(vorn_client_get_config_directory()) + "/executables";
    unlink((exe + "/client_v1").c_str());
    unlink((exe + "/update_manifest.lst").c_str());
  }

  // Hands the worker's messages over until `done` holds.
  template <typename Done>
  static bool handled_until(double seconds, Done done) {
    return testing_support::eventually(seconds, [&] {
      wxTheApp->ProcessPendingEvents();
      return done();
    });
  }
  static bool finished(double seconds) {
    return handled_until(seconds, [] { return cycle().finished(); });
  }
  std::string line(wxStaticText *text) const { return std::string(text->GetLabel().utf8_str()); }

  static temp_dir *home_;
  temp_dir server_root_;
  launcher_frame *frame_ = nullptr;
};

temp_dir *UpdateCycleTest::home_ = nullptr;

// During the throttled download the first line tells the amount, the rate and
// the time left, with figures that fit the server's rate; when the run is over
// it is gone and the third line keeps the last share.
TEST_F(UpdateCycleTest, ADownloadShowsItsAmountRateAndTimeLeft) {
  e2e::update_server server(server_root_.path(), throttle);
  ASSERT_TRUE(server.listening()) << server.errors();
  ASSERT_TRUE(cycle().take_lock());
  cycle().start();

  std::vector<std::string> seen;
  std::string text;
  double amount = 0, rate = 0;
  int left = 0;
  ASSERT_TRUE(handled_until(20, [&] {
    text = line(frame_->panel.status_line_1);
    if (seen.empty() || seen.back() != text) seen.push_back(text);
    return parse_detail(text, &amount, &rate, &left) && amount >= 50;
  })) << testing::PrintToString(seen);
  rate *= 1000;
  EXPECT_LE(amount, 300.0);
  EXPECT_GT(rate, throttle / 3.0) << text;
  EXPECT_LT(rate, throttle * 3.0) << text;
  // What is left at the shown rate, rounded up to whole seconds.
  EXPECT_NEAR(left, (300.0 - amount) * 1000 / rate, 1.5) << text;
  EXPECT_EQ(line(frame_->panel.status_line_3).rfind("Downloading - ", 0), 0u);

  ASSERT_TRUE(finished(30));
  EXPECT_EQ(line(frame_->panel.status_line_1), "");
  EXPECT_EQ(line(frame_->panel.status_line_3), "Downloading - 100.0%");
  EXPECT_EQ(frame_->panel.bar->value, 100.0);
}

// Nothing answers on the update port: while the run waits to try the list
// again the first line says so, with the pause, and takes it back; the run
// gives up after its third attempt and the line is empty again.
TEST_F(UpdateCycleTest, AServerThatDoesNotAnswerIsShownWhileTheRunWaits) {
  ASSERT_TRUE(cycle().take_lock());
  cycle().start();

  std::vector<std::string> seen;
  ASSERT_TRUE(handled_until(20, [&] {
    const std::string text = line(frame_->panel.status_line_1);
    if (seen.empty() || seen.back() != text) seen.push_back(text);
    return cycle().finished();
  })) << testing::PrintToString(seen);
  std::vector<std::string> notices;
  for (const std::string &text : seen)
    if (!text.empty()) notices.push_back(text);
  EXPECT_EQ(notices, (std::vector<std::string>{"Update server not answering - retrying in 2 s",
                                               "Update server not answering - retrying in 4 s"}))
      << testing::PrintToString(seen);
  EXPECT_EQ(line(frame_->panel.status_line_1), "");
}

// The window destroyed in the middle of a download, as the toolkit destroys a
// frame that a window manager closed: the run goes on to its end and nothing
// reaches the freed window (the sanitizer stages run this too).
TEST_F(UpdateCycleTest, TheRunOutlivesAWindowDestroyedMidDownload) {
  e2e::update_server server(server_root_.path(), throttle);
  ASSERT_TRUE(server.listening()) << server.errors();
  ASSERT_TRUE(cycle().take_lock());
  cycle().start();
  ASSERT_TRUE(handled_until(20, [] { return !cycle().detail().empty(); }));
  frame_->Destroy();
  wxTheApp->ProcessIdle();  // the toolkit deletes the frame now
  frame_ = nullptr;

  ASSERT_TRUE(finished(30));
  EXPECT_EQ(cycle().percent(), 100.0);
  const std::string exe = std::string(vorn_client_get_config_directory()) + "/executables";
  EXPECT_EQ(read_file(exe + "/client_v1").size(), static_cast<std::size_t>(build_size));
  EXPECT_NE(read_file(exe + "/update_manifest.lst").find(" client_v1"), std::string::npos);
}

}  // namespace
