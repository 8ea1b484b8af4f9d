/*
 * Tests vorn_recursive_mkdir, vorn_create_and_check_writeable_directory and
 * vorn_remove_stale_temporaries against real files. DirectoriesTest moves into a fresh temporary
 * directory for each test so relative paths land there, and moves back afterwards. Failing paths
 * are collected into a bounded_text when one is passed, and null paths go to the debug log. The
 * writeability check works through a probe file named xx-rw-test.qqq, which tests occupy with a
 * directory or a link to force failures.
 */
#include "support/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "support/bounded_text.h"

namespace {

using testing_support::path_exists;
using testing_support::temp_dir;

// stat follows links, so a link to a directory counts as one; a missing path gives false.
bool is_directory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs in a fresh directory so that relative paths land there.
class DirectoriesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The starting directory is saved first so TearDown can return to it before dir_ is removed.
    ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_cwd_), 0); }

  temp_dir dir_;
  // getcwd fails, and SetUp's assertion stops the test, if the starting path needs more than these
  // 4096 bytes.
  char saved_cwd_[4096];
};

TEST_F(DirectoriesTest, RecursiveMkdirCreatesUpToTheLastSeparator) {
  struct Case {
    const char *path;
    std::vector<std::string> created;
    std::vector<std::string> absent;
  };
  // Only components followed by a separator are made: a/b/c makes a and a/b but not c, while a
  // trailing separator makes the last component too. Every level created gets the requested 0700.
  const Case cases[] = {
      {"a/b/c", {"a", "a/b"}, {"a/b/c"}},
      {"d/e/f/", {"d", "d/e", "d/e/f"}, {}},
      {"g\\h\\", {"g", "g/h"}, {}},              // backslashes separate too
      {"i//j///k/", {"i", "i/j", "i/j/k"}, {}},  // repeated separators
      {"l/executables/lock.tmp", {"l/executables"}, {"l/executables/lock.tmp"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vorn_recursive_mkdir(c.path, 0700, nullptr), 1);
    for (const std::string &d : c.created) {
      EXPECT_TRUE(is_directory(d)) << d;
      EXPECT_EQ(testing_support::file_mode(d), 0700) << d;
    }
    for (const std::string &d : c.absent) EXPECT_FALSE(path_exists(d)) << d;
  }
}

TEST_F(DirectoriesTest, RecursiveMkdirHandlesAbsolutePathsAndNothingToDo) {
  // Absolute prefix plus doubled separators: empty components are skipped, and x and x/y are both
  // created.
  const std::string absolute = dir_.path() + "//x//y/";
  EXPECT_EQ(vorn_recursive_mkdir(absolute.c_str(), 0700, nullptr), 1);
  EXPECT_TRUE(is_directory(dir_ / "x/y"));
  EXPECT_EQ(vorn_recursive_mkdir(absolute.c_str(), 0700, nullptr), 1);  // exists already
  // An empty path and one made only of separators have nothing to create and still succeed.
  EXPECT_EQ(vorn_recursive_mkdir("", 0700, nullptr), 1);
  EXPECT_EQ(vorn_recursive_mkdir("///", 0700, nullptr), 1);
}

TEST_F(DirectoriesTest, RecursiveMkdirStopsAtAFileInThePath) {
  ASSERT_EQ(mkdir("a", 0700), 0);
  testing_support::write_file("a/f", "not a directory");
  bounded_text failed;
  failed.append("failed: ");
  // The failing path is appended after the text already collected and lacks the trailing separator
  // given: "a/f/b".
  EXPECT_EQ(vorn_recursive_mkdir("a/f/b/", 0700, &failed), 0);
  EXPECT_STREQ(failed.c_str(), "failed: a/f/b");
  // The collector is optional; without it the same failure still returns 0.
  EXPECT_EQ(vorn_recursive_mkdir("a/f/b/", 0700, nullptr), 0);
}

TEST_F(DirectoriesTest, NullPathsAreReported) {
  testing_support::log_capture log;
  bounded_text failed;
  EXPECT_EQ(vorn_recursive_mkdir(nullptr, 0700, &failed), 0);
  EXPECT_EQ(vorn_create_and_check_writeable_directory(nullptr, 0700, &failed), 0);
  // A null path logs an error and leaves the collector untouched, at length 0.
  EXPECT_EQ(failed.length, 0);
  EXPECT_EQ(log.text(),
            "Error in vorn_recursive_mkdir(), NULL path.\n"
            "Error in vorn_create_and_check_writeable_directory(), NULL path.\n");
}

TEST_F(DirectoriesTest, WriteableCheckCreatesTheDirectoryAndLeavesNoProbe) {
  // 0755 is asked for, yet the next check expects 0700.
  EXPECT_EQ(vorn_create_and_check_writeable_directory("p/q", 0755, nullptr), 1);
  EXPECT_TRUE(is_directory("p/q"));
  EXPECT_EQ(testing_support::file_mode("p/q"), 0700);  // private whatever was asked
  EXPECT_FALSE(path_exists("p/q/xx-rw-test.qqq"));

  // A trailing separator doubles the probe's slash, which still works.
  EXPECT_EQ(vorn_create_and_check_writeable_directory("p/q/", 0700, nullptr), 1);
  // The empty path probes the working directory.
  EXPECT_EQ(vorn_create_and_check_writeable_directory("", 0700, nullptr), 1);
  // The empty path probed the working directory and removed its probe there too.
  EXPECT_FALSE(path_exists("xx-rw-test.qqq"));
}

TEST_F(DirectoriesTest, WriteableCheckNamesWhatFailed) {
  testing_support::write_file("plain", "x");
  bounded_text failed;
  EXPECT_EQ(vorn_create_and_check_writeable_directory("plain/sub", 0700, &failed), 0);
  EXPECT_STREQ(failed.c_str(), "plain/sub");

  // The directory exists but the probe cannot be made in it.
  ASSERT_EQ(mkdir("full", 0700), 0);
  // A directory already standing at the probe's name makes the probe fail inside an otherwise
  // writable directory, and the probe's path is what is reported.
  ASSERT_EQ(mkdir("full/xx-rw-test.qqq", 0700), 0);
  // Cleared so the collector holds only the second failure's path.
  failed.clear();
  EXPECT_EQ(vorn_create_and_check_writeable_directory("full", 0700, &failed), 0);
  EXPECT_STREQ(failed.c_str(), "full/xx-rw-test.qqq");
}

// A link planted under the probe's name must not make the check empty or
// create the file it points to.
TEST_F(DirectoriesTest, WriteableCheckDoesNotFollowALinkAtTheProbe) {
  testing_support::write_file("precious", "player data");
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_EQ(symlink("../precious", "d/xx-rw-test.qqq"), 0);
  ASSERT_EQ(symlink("../elsewhere", "d/dangling"), 0);
  // With a link at the probe's name the check returns 0 instead of writing through it, and
  // precious keeps its contents.
  EXPECT_EQ(vorn_create_and_check_writeable_directory("d", 0700, nullptr), 0);
  EXPECT_EQ(testing_support::read_file("precious"), "player data");
}

TEST_F(DirectoriesTest, UnwritableDirectoryFailsForAnOrdinaryUser) {
  if (geteuid() != 0) VIRELAN_MISSING_PEER("needs root to switch to an unprivileged user");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir("ro", 0755), 0);  // owned by root: not writable for uid 65534
  const int status = testing_support::run_in_child([&] {
    // Group before user, since after setuid the group can no longer be changed. Each failing step
    // returns its own status, so a nonzero result shows which step broke.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    bounded_text failed;
    if (vorn_create_and_check_writeable_directory("ro", 0700, &failed) != 0) return 3;
    return std::string(failed.c_str()) == "ro/xx-rw-test.qqq" ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

// What a launcher killed between mkstemp() and rename() leaves: only that
// pattern, only regular files, and only files old enough are removed.
TEST(StaleTemporariesTest, OnlyOldTemporariesOfTheExactPatternAreRemoved) {
  temp_dir dir, outside;
  const time_t an_hour_ago = time(nullptr) - 3600;
  auto plant = [&](const std::string &name, bool old) {
    testing_support::write_file(dir / name, "x");
    if (!old) return;
    // Both access and modification times go an hour back, well past the 60-second age asked for
    // below.
    struct timeval times[2] = {{an_hour_ago, 0}, {an_hour_ago, 0}};
    ASSERT_EQ(utimes((dir / name).c_str(), times), 0);
  };
  const struct {
    const char *name;
    bool old;
    bool removed;
  } cases[] = {
      {"launcher.cfg.a1B2c3", true, true},   {"launcher.cfg.zzzzzz", true, true},
      {"launcher.cfg.a1B2c3d", true, false},  // seven characters
      {"launcher.cfg.a1B2c", true, false},   {"launcher.cfg.a1-2c3", true, false},
      {"launcher.cfgXa1B2c3", true, false},  {"launcher.cfg", true, false},
      {"xlauncher.cfg.a1B2c3", true, false}, {"launcher.cfg.Q9q9Q9", false, false},
  };
  for (const auto &c : cases) plant(c.name, c.old);
  testing_support::write_file(outside / "victim", "x");
  ASSERT_EQ(symlink((outside / "victim").c_str(), (dir / "launcher.cfg.LINK01").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "launcher.cfg.DIR001").c_str(), 0700), 0);

  // Two files are removed: a1B2c3 and zzzzzz carry exactly six letters or digits after
  // "launcher.cfg." and are old. Wrong lengths, a hyphen, a missing dot or prefix, the young file,
  // the link and the directory are all kept.
  EXPECT_EQ(vorn_remove_stale_temporaries(dir.path().c_str(), "launcher.cfg", 60), 2);

  for (const auto &c : cases) EXPECT_EQ(path_exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(is_directory(dir / "launcher.cfg.DIR001"));
  // The link was not followed: its target outside the directory survives.
  EXPECT_TRUE(path_exists(outside / "victim"));
  // With no age asked for, the young one goes too.
  EXPECT_EQ(vorn_remove_stale_temporaries(dir.path().c_str(), "launcher.cfg", 0), 1);
  EXPECT_FALSE(path_exists(dir / "launcher.cfg.Q9q9Q9"));
}

}  // namespace
