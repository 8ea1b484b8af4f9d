// The real launcher under Xvfb: what start-up does with its command line, its
// configuration directory and the updater lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "common/test_support.h"
#include "e2e/launcher_harness.h"

namespace {

using e2e::launch_options;
using e2e::launcher_process;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::write_file;

class LauncherStartupTest : public e2e::launcher_test {
 protected:
  void SetUp() override {
    launcher_test::SetUp();
    if (IsSkipped()) return;
    // A settings file of this version, so that start-up has nothing to say
    // about it; the test of a first start removes it.
    mkdir(config_dir().c_str(), 0700);
    testing_support::write_file(config_dir() + "/launcher.cfg",
                                "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                "<launcher_config>\n"
                                "  <launcher_version>1.096-gtk-rc5</launcher_version>\n"
                                "  <beta_test_enable>0</beta_test_enable>\n"
                                "</launcher_config>\n\n");
  }

  std::string log_text() const {
    const std::string path = config_dir() + "/torvane_launcher_log.txt";
    return path_exists(path) ? read_file(path) : "";
  }
  std::string executable_line() const {
    return "Executable name '" + e2e::launcher_path() + "'.\n";
  }
  std::string help_lines() const {
    return "Syntax:\n" + e2e::launcher_path() +
           " [-h] [-b] [-u] [-v]\n"
           "\n"
           "Options are:\n"
           "  -h   - this help screen\n"
           "  -b   - switch to beta test mode\n"
           "  -u   - switch out of beta test mode\n"
           "  -v   - more verbose debug printing\n"
           "\n";
  }
};

TEST_F(LauncherStartupTest, HelpGoesToTheLogAndEndsWithStatusZero) {
  launcher_process launcher(options({"-h"}));
  EXPECT_EQ(launcher.wait(20), 0) << launcher.standard_error();
  EXPECT_EQ(log_text(), executable_line() + help_lines());
  // The help ends start-up before the executables directory is made.
  EXPECT_FALSE(path_exists(config_dir() + "/executables"));
  EXPECT_EQ(launcher.standard_output(), "");
}

TEST_F(LauncherStartupTest, ALogPastOneMebibyteStartsAfreshWithOneOldCopy) {
  testing_support::write_file(config_dir() + "/torvane_launcher_log.txt",
                              std::string(1024 * 1024 + 1, 'x'));
  launcher_process launcher(options({"-h"}));
  EXPECT_EQ(launcher.wait(20), 0) << launcher.standard_error();
  EXPECT_EQ(log_text(), executable_line() + help_lines());
  EXPECT_EQ(testing_support::read_file(config_dir() + "/torvane_launcher_log.txt.old").size(),
            1024u * 1024 + 1);
}

// Options act in command-line order; what a transliterated argument turns into
// is what gets matched and logged.
TEST_F(LauncherStartupTest, OptionsActInOrderAndUnknownOnesEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string log;  // after the executable's line
  };
  const std::string unknown_x = "Sorry, unknown command line option '-x'.  Use '-h' for a list.\n";
  const Case cases[] = {
      {{"-x"}, 1, unknown_x},
      {{"-b", "-x"}, 1, "Forcing beta test mode.\n" + unknown_x},
      {{"-U", "--HELP"}, 0, "Forcing non-beta test mode.\n" + help_lines()},
      {{"-h now"}, 0, help_lines()},
      {{"-hx"}, 1, "Sorry, unknown command line option '-hx'.  Use '-h' for a list.\n"},
      {{""}, 1, "Sorry, unknown command line option ''.  Use '-h' for a list.\n"},
      {{"\xE2\x80\x93"
        "b",
        "-x"},
       1,
       "Forcing beta test mode.\n" + unknown_x},  // en dash
      {{"M\xC3\xBCller"},
       1,
       "Sorry, unknown command line option 'Mueller'.  Use '-h' for a list.\n"},
      {{"\xCE\xB1\xCE\xB2", "-h"},
       1,
       "Sorry, unknown command line option '..'.  Use '-h' for a list.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "first argument '" << c.args[0] << "'");
    launcher_process launcher(options(c.args));
    EXPECT_EQ(launcher.wait(20), c.status) << launcher.standard_error();
    EXPECT_EQ(log_text(), executable_line() + c.log);
    unlink((config_dir() + "/torvane_launcher_log.txt").c_str());
  }
}

// Beta mode set on the command line is saved at once, even when a later option
// ends the start, and the next start reads it back.
TEST_F(LauncherStartupTest, BetaModeFromTheCommandLineIsKept) {
  const std::string config_file = config_dir() + "/launcher.cfg";
  auto beta_in_file = [&] {
    const std::string text = read_file(config_file);
    const std::size_t at = text.find("<beta_test_enable>");
    return at == std::string::npos ? std::string("?") : text.substr(at + 18, 1);
  };
  unlink(config_file.c_str());
  {
    launcher_process first(options({"-h"}));
    ASSERT_EQ(first.wait(20), 0);
  }
  EXPECT_EQ(beta_in_file(), "0");  // a first start writes the defaults
  EXPECT_EQ(log_text(), "Unable to load system config - cannot open config file '" + config_file +
                            "'.\n" + executable_line() + help_lines());
  {
    launcher_process beta(options({"-b", "-x"}));
    ASSERT_EQ(beta.wait(20), 1);
  }
  EXPECT_EQ(beta_in_file(), "1");
  const int mode = testing_support::file_mode(config_file);
  {
    launcher_process off(options({"--UNBETA", "-h"}));
    ASSERT_EQ(off.wait(20), 0);
  }
  EXPECT_EQ(beta_in_file(), "0");
  EXPECT_EQ(testing_support::file_mode(config_file), mode);
  EXPECT_EQ(std::system(("xmllint --noout '" + config_file + "'").c_str()), 0);
}

TEST_F(LauncherStartupTest, WithoutHomeItSaysWhyOnTheTerminalAndEndsWithStatusOne) {
  launch_options o = options({});
  o.home.clear();
  launcher_process launcher(o);
  EXPECT_EQ(launcher.wait(20), 1) << launcher.standard_error();
  EXPECT_EQ(launcher.standard_output(),
            "Error in vorn_client_set_up_config_directory(), unable to fetch home directory - "
            "please set HOME environment variable and restart.\n"
            "Boot failed, unable to get at system config directory.\n");
  EXPECT_EQ(log_text(), "");
}

// A normal start keeps running and holds the updater lock, so that a second
// launcher cannot update at the same time.
TEST_F(LauncherStartupTest, ANormalStartRunsOneUpdateAndReleasesTheLock) {
  // Nothing answers on the update server's port: the run gives up at once.
  launcher_process launcher(options({"-v"}));
  const std::string lock = config_dir() + "/executables/lock.tmp";
  const std::string gave_up =
      "Error fetching update file 'manifest_linux32_executables.txt.gz' from remote server, "
      "aborting update.\n";
  ASSERT_TRUE(e2e::eventually(20, [&] { return log_text().find(gave_up) != std::string::npos; }))
      << log_text();
  const bool released = e2e::eventually(10, [&] {
    const int fd = open(lock.c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool free = lockf(fd, F_TEST, 0) == 0;
    close(fd);
    return free;
  });
  EXPECT_TRUE(released);
  // Once the lock is free the boot goes on, and with no image installed it
  // soon ends the launcher itself, with status 0: it is either still running
  // or ended that way, never killed.
  if (!launcher.running()) {
    EXPECT_EQ(launcher.wait(1), 0);
  }
  EXPECT_EQ(testing_support::file_mode(config_dir() + "/executables"), 0700);
  EXPECT_EQ(testing_support::file_mode(lock), 0600);
  EXPECT_EQ(log_text().substr(0, executable_line().size()), executable_line());
  launcher.terminate();
  EXPECT_NE(launcher.wait(20), -1);
}

// Links and FIFOs planted where the settings file and the log belong: nothing
// is written through a link, nothing waits on a FIFO (before the window, start-up
// would hang), and a line says what happened. "-h" ends the start right after
// the settings are read and the log is written.
TEST_F(LauncherStartupTest, LinksAndFifosAtTheSettingsAndTheLogAreNotFollowedNorWaitedOn) {
  const std::string config_file = config_dir() + "/launcher.cfg";
  const std::string log_file = config_dir() + "/torvane_launcher_log.txt";
  const std::string victim = home_ / "victim.txt";
  const std::string config_refused =
      "Unable to load system config - cannot open config file '" + config_file + "'.\n";
  const std::string log_refused =
      "Error in vorn_client_try_open_debug_logfile(), refusing logfile '" + log_file +
      "': it is a link or not a regular file.\n";
  const struct {
    const char *what;
    std::string path;  // where the link or FIFO is planted
    bool fifo;
    std::string log_holds;     // null-free text the log must hold ("" with no log)
    std::string stderr_holds;  // text the terminal must show ("" for none asked)
  } cases[] = {
      {"FIFO at the settings", config_file, true, config_refused, ""},
      // Read through (it names the player's own file), replaced whole by the
      // rewrite, never written through.
      {"link at the settings", config_file, false,
       "Warning in load_system_config_file() - bad XML header, bailing.\n", ""},
      {"FIFO at the log", log_file, true, "", log_refused},
      {"link at the log", log_file, false, "", log_refused},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(victim, "someone else's file\n");
    unlink(log_file.c_str());
    unlink(c.path.c_str());
    if (c.fifo) {
      ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(victim.c_str(), c.path.c_str()), 0);
    }
    launcher_process launcher(options({"-h"}));
    EXPECT_EQ(launcher.wait(20), 0) << launcher.standard_error();
    EXPECT_EQ(read_file(victim), "someone else's file\n");
    if (!c.log_holds.empty()) {
      EXPECT_NE(log_text().find(c.log_holds), std::string::npos) << log_text();
    }
    if (!c.stderr_holds.empty()) {
      EXPECT_NE(launcher.standard_error().find(c.stderr_holds), std::string::npos)
          << launcher.standard_error();
    }
    struct stat st;
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
    if (c.path == config_file) {
      // Written again as a file of its own.
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_NE(read_file(config_file).find("<launcher_version>1.096-gtk-rc5</launcher_version>"),
                std::string::npos);
    } else {
      EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
    }
    unlink(c.path.c_str());
  }
}

// The executables directory is where builds are written and started from: a
// link there, or a directory others may write to (who could swap a build
// between its check and its start), ends the start with a line in the log.
TEST_F(LauncherStartupTest, AnExecutablesDirectoryThatIsNotPrivateEndsTheStart) {
  const std::string executables = config_dir() + "/executables";
  const std::string outside = home_ / "outside";
  const struct {
    const char *what;
    bool link;
    mode_t mode;
    const char *reason;
  } cases[] = {
      {"a link to a private directory", true, 0700, "it is a link (uid "},
      {"writable by others", false, 0777, "it is writable by group or others (mode 0777)."},
      {"writable by the group", false, 0770, "it is writable by group or others (mode 0770)."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("rm -rf '" + executables + "' '" + outside + "'").c_str()), 0);
    unlink((config_dir() + "/torvane_launcher_log.txt").c_str());
    if (c.link) {
      ASSERT_EQ(mkdir(outside.c_str(), c.mode), 0);
      ASSERT_EQ(symlink(outside.c_str(), executables.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(executables.c_str(), 0700), 0);
      ASSERT_EQ(chmod(executables.c_str(), c.mode), 0);
    }
    launcher_process launcher(options({}));
    EXPECT_EQ(launcher.wait(20), 1) << launcher.standard_error();
    const std::string log = log_text();
    EXPECT_NE(log.find("Error in vorn_executables_directory_is_private(), refusing directory '" +
                       executables + "': " + c.reason),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Boot failed, the executables directory '" + executables +
                       "' is not safe to start programs from.\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(path_exists(executables + "/lock.tmp"));
  }
  EXPECT_EQ(std::system(("rm -rf '" + executables + "' '" + outside + "'").c_str()), 0);
}

// Temporary files left by a launcher killed between writing and renaming them
// are removed by the next launcher that holds the updater lock: every manifest
// temporary, and settings temporaries old enough that no save can be under way.
// Without the lock nothing is touched.
TEST_F(LauncherStartupTest, StaleTemporaryFilesGoOnlyWhenTheLockIsHeld) {
  const std::string executables = config_dir() + "/executables";
  const std::string manifest_temporary = executables + "/update_manifest.lst.AbC123";
  const std::string old_settings = config_dir() + "/launcher.cfg.XyZ789";
  const std::string young_settings = config_dir() + "/launcher.cfg.NeW000";
  const std::string gave_up =
      "Error fetching update file 'manifest_linux32_executables.txt.gz' from remote server, "
      "aborting update.\n";
  for (const bool lock_held_elsewhere : {true, false}) {
    SCOPED_TRACE(lock_held_elsewhere ? "lock held by another process" : "lock free");
    mkdir(executables.c_str(), 0700);
    for (const std::string &path : {manifest_temporary, old_settings, young_settings})
      write_file(path, "half written\n");
    struct timeval an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimes(old_settings.c_str(), an_hour_ago), 0);
    unlink((config_dir() + "/torvane_launcher_log.txt").c_str());
    // lockf locks belong to the process: the test holds the lock itself.
    int holder = -1;
    if (lock_held_elsewhere) {
      holder = open((executables + "/lock.tmp").c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_EQ(lockf(holder, F_TLOCK, 0), 0);
    }
    launcher_process launcher(options({"-v"}));
    if (lock_held_elsewhere) {
      // The launcher gives up after three seconds of ticks.
      EXPECT_EQ(launcher.wait(20), 0) << launcher.standard_error();
      close(holder);
      EXPECT_TRUE(path_exists(manifest_temporary));
      EXPECT_TRUE(path_exists(old_settings));
    } else {
      ASSERT_TRUE(e2e::eventually(20, [&] {
        return log_text().find(gave_up) != std::string::npos;
      })) << log_text();
      launcher.terminate();
      EXPECT_NE(launcher.wait(20), -1);
      EXPECT_FALSE(path_exists(manifest_temporary));
      EXPECT_FALSE(path_exists(old_settings));
      EXPECT_NE(log_text().find("Removed stale temporary file '" + old_settings + "'.\n"),
                std::string::npos)
          << log_text();
    }
    EXPECT_TRUE(path_exists(young_settings));
  }
}

}  // namespace
