/*
 * Tests vorn_client_set_up_config_directory by running each case in a forked child whose /tmp is a
 * private tmpfs, so home, working-directory and /tmp candidates can be shaped freely, then
 * comparing everything the child prints. run_set_up points the child's standard output at a pipe
 * and builds the tree as root. It then changes into /tmp/work, optionally drops to uid and gid
 * 65534, sets or clears HOME, and prints the chosen path, its mode and whether the probe file
 * remains. The parent drains the pipe into an Outcome. expect_outcomes runs a table of Scenarios
 * through it, and every test skips when not root or when namespaces are refused.
 */
#include "support/config_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"

namespace {

// Each case runs in a forked child with a private, empty /tmp (a tmpfs in a
// mount namespace of its own), so that the "/tmp/Virelan" candidate can be
// shaped freely without touching the machine's real /tmp. The child's standard
// output, where the unnamed debug log goes, comes back as `output`.
//
// Inside the child: /tmp/home is the home directory and /tmp/work the working
// directory, both owned by root with mode 0755.
constexpr int kNoNamespace = 90;

// status is whatever run_in_child reports for the child, or stays -1 when the pipe cannot be made.
// output holds every byte the child wrote to standard output, in order, log lines included.
struct Outcome {
  int status = -1;
  std::string output;
};

// Creates or truncates an empty regular file. A failed open is ignored, so the preparation carries
// on either way.
void make_file(const char *path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
}

// prepare runs as root inside the new namespace, before the chdir and before any uid drop, so it
// may chown and chmod anything under /tmp. after runs inside the child once the result lines are
// printed. home of nullptr unsets HOME rather than setting it.
Outcome run_set_up(const std::function<void()> &prepare, const char *home, bool as_nobody,
                   const std::function<void()> &after = {}) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  Outcome outcome;
  outcome.status = testing_support::run_in_child([&] {
    // The child keeps only the write end; the parent's read loop sees end of file only once every
    // write end is closed.
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    // A mount namespace of the child's own keeps the tmpfs below invisible outside it. This
    // failure, and the two mount failures, return kNoNamespace so callers skip instead of failing.
    if (unshare(CLONE_NEWNS) != 0) return kNoNamespace;
    // Marking every mount private stops the /tmp mount below from propagating back into the host's
    // namespace through shared mount peers.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
    // mode=1777 gives the fresh /tmp the sticky bit, so /tmp/Virelan passes the parent check when
    // it is taken after a refused working directory.
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return kNoNamespace;
    mkdir("/tmp/home", 0755);
    mkdir("/tmp/work", 0755);
    // Runs before the chdir and the uid drop, so a preparation may change /tmp/work's owner or
    // mode and still have it entered.
    prepare();
    if (chdir("/tmp/work") != 0) return 91;
    // setgid must come first: once setuid has left root, the group can no longer be changed.
    if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) return 92;
    if (home != nullptr) {
      setenv("HOME", home, 1);
    } else {
      unsetenv("HOME");
    }
    // The expectations below show the order tried: HOME/.Virelan, then .Virelan in the working
    // directory, then /tmp/Virelan, then Virelan relative to the working directory.
    const int result = vorn_client_set_up_config_directory("Virelan");
    const char *chosen = vorn_client_get_config_directory();
    // A null path prints as (none), so the failure expectations can match a fixed string.
    std::printf("RESULT %d %s\n", result, chosen ? chosen : "(none)");
    if (chosen != nullptr) {
      struct stat st;
      stat(chosen, &st);
      // The probe name is the file the writeability check creates; "gone" confirms the check
      // removed it again.
      const std::string probe = std::string(chosen) + "/xx-rw-test.qqq";
      std::printf("MODE %04o PROBE %s\n", static_cast<unsigned>(st.st_mode & 07777),
                  access(probe.c_str(), F_OK) == 0 ? "left" : "gone");
    }
    std::fflush(stdout);  // the log below writes straight to the descriptor
    if (after) after();
    // Flushes whatever after printed before the child returns, so it reaches the pipe.
    std::fflush(stdout);
    return 0;
  });
  // The parent must drop its copy of the write end, or the read loop below would block forever
  // after the child exits.
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) outcome.output.append(buffer, n);
  close(pipe_fds[0]);
  return outcome;
}

class ConfigDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) VIRELAN_MISSING_PEER("needs root for a private /tmp in a mount namespace");
  }
};

// Each preparation adds to the previous one and blocks one more candidate. HOME becomes a regular
// file, then the working directory's .Virelan, then /tmp/Virelan, then the bare Virelan.
void home_is_a_file() { make_file("/tmp/home/file"); }
void cwd_candidate_is_a_file() {
  home_is_a_file();
  make_file("/tmp/work/.Virelan");
}
void tmp_candidate_is_a_file() {
  cwd_candidate_is_a_file();
  make_file("/tmp/Virelan");
}
void nothing_usable() {
  tmp_candidate_is_a_file();
  make_file("/tmp/work/Virelan");
}

// Pointing HOME at a regular file makes only the home candidate fail. A missing or empty HOME
// would instead stop the search, as MissingOrEmptyHomeTriesNothingElse shows.
const char *const kUnusableHome = "/tmp/home/file";
const char *const kGivingUp =
    "vorn_client_set_up_config_directory() - Giving up.  Cannot create config directory.\n";
const char *const kNoHome =
    "Error in vorn_client_set_up_config_directory(), unable to fetch home directory - please set "
    "HOME environment variable and restart.\n";

// One scenario: how the machine looks, what HOME says, and what the child
// prints (the log's lines included).
struct Scenario {
  const char *name;
  void (*prepare)();
  const char *home;
  std::string expected;
};

// Only kNoNamespace skips. Any other nonzero status, such as 91 from a failed chdir, fails the
// first expectation.
void expect_outcomes(const std::vector<Scenario> &scenarios) {
  for (const Scenario &c : scenarios) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_set_up(c.prepare, c.home, false);
    if (outcome.status == kNoNamespace)
      VIRELAN_MISSING_PEER("mount namespaces are not permitted here");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, c.expected);
  }
}

TEST_F(ConfigDirectoryTest, CandidatesAreTriedInOrder) {
  // The slash case shows HOME is joined with "/.Virelan" untrimmed, giving /tmp/home//.Virelan.
  // Every accepted candidate ends with mode 0700 and its probe removed.
  expect_outcomes({
      {"writeable home", [] {}, "/tmp/home", "RESULT 1 /tmp/home/.Virelan\nMODE 0700 PROBE gone\n"},
      {"home ending in a slash", [] {}, "/tmp/home/",
       "RESULT 1 /tmp/home//.Virelan\nMODE 0700 PROBE gone\n"},
      {"home unusable", home_is_a_file, kUnusableHome, "RESULT 1 .Virelan\nMODE 0700 PROBE gone\n"},
      {"home and working directory unusable", cwd_candidate_is_a_file, kUnusableHome,
       "RESULT 1 /tmp/Virelan\nMODE 0700 PROBE gone\n"},
      {"only the bare name left", tmp_candidate_is_a_file, kUnusableHome,
       "RESULT 1 Virelan\nMODE 0700 PROBE gone\n"},
      {"nothing usable", nothing_usable, kUnusableHome,
       std::string(kGivingUp) + "RESULT 0 (none)\n"},
  });
}

TEST_F(ConfigDirectoryTest, MissingOrEmptyHomeTriesNothingElse) {
  // nullptr unsets HOME and "" sets it empty. Both must log the home error, return 0 and leave no
  // .Virelan in /tmp/work, which after checks from inside the child.
  for (const char *home : {static_cast<const char *>(nullptr), ""}) {
    const Outcome outcome = run_set_up(
        [] {}, home, false,
        [] {
          std::printf("CWD CANDIDATE %s\n", access(".Virelan", F_OK) == 0 ? "made" : "absent");
        });
    if (outcome.status == kNoNamespace)
      VIRELAN_MISSING_PEER("mount namespaces are not permitted here");
    EXPECT_EQ(outcome.output, std::string(kNoHome) + "RESULT 0 (none)\nCWD CANDIDATE absent\n");
  }
}

// The launcher runs programs from its directory: one that another user made,
// or that others can write to, would let them run code as the player.
TEST_F(ConfigDirectoryTest, DirectoriesOthersControlAreRefused) {
  // In the first case /tmp/Virelan is an otherwise usable directory handed to uid 1234, so only
  // its owner refuses it and the search moves on to the bare name.
  expect_outcomes({
      {"made by another user in /tmp",
       [] {
         cwd_candidate_is_a_file();
         mkdir("/tmp/Virelan", 0700);
         chown("/tmp/Virelan", 1234, 1234);
       },
       kUnusableHome,
       "Error in vorn_client_set_up_config_directory(), refusing config directory "
       "'/tmp/Virelan': it is owned by another user (uid 1234).\n"
       "RESULT 1 Virelan\nMODE 0700 PROBE gone\n"},
      {"writable by everyone",
       [] {
         mkdir("/tmp/home/.Virelan", 0700);
         chmod("/tmp/home/.Virelan", 0777);
       },
       "/tmp/home",
       "Error in vorn_client_set_up_config_directory(), refusing config directory "
       "'/tmp/home/.Virelan': it is writable by group or others (mode 0777).\n"
       "RESULT 1 .Virelan\nMODE 0700 PROBE gone\n"},
      {"a link another user can swap",
       [] {
         cwd_candidate_is_a_file();
         mkdir("/tmp/mine", 0700);
         symlink("/tmp/mine", "/tmp/Virelan");
         // lchown changes the link itself, not /tmp/mine, so only the link's owner differs from
         // the running user.
         lchown("/tmp/Virelan", 1234, 1234);
       },
       kUnusableHome,
       "Error in vorn_client_set_up_config_directory(), refusing config directory "
       "'/tmp/Virelan': it is a link owned by another user (uid 1234).\n"
       "RESULT 1 Virelan\nMODE 0700 PROBE gone\n"},
  });
}

// The directory is checked once, by name: whoever may rename entries of its
// parent could swap it for their own afterwards. A shared working directory
// without the sticky bit, or one another user owns, is refused (and the next
// candidate, /tmp with its sticky bit, taken); a sticky one is not.
TEST_F(ConfigDirectoryTest, AParentOthersMayRenameInIsRefused) {
  // Here the working directory is the parent, named '.', since the candidate is the relative
  // .Virelan.
  const std::string refused_prefix =
      "Error in vorn_client_set_up_config_directory(), refusing config directory '.Virelan': ";
  expect_outcomes({
      {"working directory writable by everyone",
       [] {
         home_is_a_file();
         chmod("/tmp/work", 0777);
       },
       kUnusableHome,
       refused_prefix + "its parent '.' is writable by others without the sticky bit (mode 0777).\n"
                        "RESULT 1 /tmp/Virelan\nMODE 0700 PROBE gone\n"},
      {"working directory of another user",
       [] {
         home_is_a_file();
         chown("/tmp/work", 1234, 1234);
       },
       kUnusableHome,
       refused_prefix + "its parent '.' is owned by another user (uid 1234).\n"
                        "RESULT 1 /tmp/Virelan\nMODE 0700 PROBE gone\n"},
      {"shared working directory with the sticky bit",
       [] {
         home_is_a_file();
         // With the sticky bit others cannot rename entries they do not own, so the
         // working-directory candidate is accepted despite mode 01777.
         chmod("/tmp/work", 01777);
       },
       kUnusableHome, "RESULT 1 .Virelan\nMODE 0700 PROBE gone\n"},
      {"home writable by everyone", [] { chmod("/tmp/home", 0777); }, "/tmp/home",
       "Error in vorn_client_set_up_config_directory(), refusing config directory "
       "'/tmp/home/.Virelan': its parent '/tmp/home' is writable by others without the sticky "
       "bit (mode 0777).\n"
       "RESULT 1 .Virelan\nMODE 0700 PROBE gone\n"},
  });
}

TEST_F(ConfigDirectoryTest, AnOrdinaryUserFallsBackFromAnUnwritableHome) {
  // As uid 65534, /tmp/home (root, 0755) is unwritable, so the home candidate fails. /tmp/work is
  // handed to that uid so .Virelan can be made there and its parent is not owned by another user.
  const Outcome outcome = run_set_up([] { chown("/tmp/work", 65534, 65534); }, "/tmp/home", true);
  if (outcome.status == kNoNamespace)
    VIRELAN_MISSING_PEER("mount namespaces are not permitted here");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "RESULT 1 .Virelan\nMODE 0700 PROBE gone\n");
}

TEST_F(ConfigDirectoryTest, ASecondSetUpIsReportedAndReplacesThePath) {
  const Outcome outcome =
      run_set_up([] {}, "/tmp/home", false,
                 [] {
                   // The second call logs its error yet still returns 1 and replaces the stored
                   // path, now /tmp/home/.Other.
                   const int again = vorn_client_set_up_config_directory("Other");
                   std::printf("AGAIN %d %s\n", again, vorn_client_get_config_directory());
                 });
  if (outcome.status == kNoNamespace)
    VIRELAN_MISSING_PEER("mount namespaces are not permitted here");
  EXPECT_EQ(outcome.output,
            "RESULT 1 /tmp/home/.Virelan\nMODE 0700 PROBE gone\n"
            "Error in vorn_client_set_up_config_directory(), attempt to change config directory "
            "path after initial configuration.\n"
            "AGAIN 1 /tmp/home/.Other\n");
}

// Runs in the test process itself rather than a child and expects no directory set there. Changing
// into the directory then fails with 0.
TEST(ConfigDirectoryCdTest, ChangingIntoTheDirectoryNeedsOneToBeSet) {
  EXPECT_EQ(vorn_client_get_config_directory(), nullptr);
  EXPECT_EQ(vorn_client_cd_to_config_directory(), 0);
}

}  // namespace
