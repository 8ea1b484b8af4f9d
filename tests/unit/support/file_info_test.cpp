/*
 * Checks the file-inspection helpers against real filesystem objects built with POSIX calls inside
 * temporary directories. The objects are regular, sparse and missing files, directories, FIFOs,
 * and links that point into a second directory. Each test sets up its objects first and then
 * compares the helpers' 1/0 or -1 results, the filled record and any logged error text with what
 * the system holds. The working-directory test changes the process's current directory and must
 * put it back before it ends.
 */
#include "support/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "common/test_support.h"

namespace {

using testing_support::temp_dir;

TEST(FileInfoTest, DescribesFilesDirectoriesAndOtherKinds) {
  temp_dir dir;
  testing_support::write_file(dir / "image", std::string(1234, 'x'));
  // A FIFO exists but is neither a directory nor a regular file, so both flags must come out 0
  // while existence still reads 1.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("image", (dir / "link").c_str()), 0);
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimes((dir / "image").c_str(), times), 0);

  struct Case {
    std::string path;
    int is_directory;
    int is_regular_file;
  };
  const Case cases[] = {
      {dir / "image", 0, 1},
      {dir / "link", 0, 1},  // links are followed
      {dir.path(), 1, 0},
      {dir / "pipe", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Value-initialised, so a field the call leaves unset reads 0 rather than leftover stack
    // bytes.
    vorn_file_info info{};
    ASSERT_EQ(vorn_filename_get_file_info(c.path.c_str(), &info), 1);
    EXPECT_EQ(info.is_directory, c.is_directory);
    EXPECT_EQ(info.is_regular_file, c.is_regular_file);
    EXPECT_EQ(vorn_is_directory(c.path.c_str()), c.is_directory);
    EXPECT_EQ(vorn_is_regular_file(c.path.c_str()), c.is_regular_file);
    // Every entry in the table exists, so existence must read 1 whatever the kind.
    EXPECT_EQ(vorn_file_exists(c.path.c_str()), 1);
  }
  vorn_file_info info{};
  ASSERT_EQ(vorn_filename_get_file_info((dir / "image").c_str(), &info), 1);
  EXPECT_EQ(info.size, 1234);
  EXPECT_EQ(info.modification_time, 1700000000);
}

TEST(FileInfoTest, AMissingPathLeavesTheRecordUntouched) {
  temp_dir dir;
  // All four fields start at 7 so that a record the failing lookup left alone can be told from one
  // it zeroed.
  vorn_file_info info{7, 7, 7, 7};
  const std::string missing = dir / "missing";
  EXPECT_EQ(vorn_filename_get_file_info(missing.c_str(), &info), 0);
  EXPECT_EQ(info.is_directory, 7);
  EXPECT_EQ(info.size, 7);
  EXPECT_EQ(vorn_file_exists(missing.c_str()), 0);
  EXPECT_EQ(vorn_is_directory(missing.c_str()), 0);
  EXPECT_EQ(vorn_is_regular_file(missing.c_str()), 0);

  // The capture collects the error text the helper writes for a null destination; the comparison
  // is exact, trailing newline included.
  testing_support::log_capture log;
  EXPECT_EQ(vorn_filename_get_file_info(dir.path().c_str(), nullptr), 0);
  EXPECT_EQ(log.text(), "Error in vorn_filename_get_file_info(), NULL dest.\n");
}

// A 32-bit size field would turn these into small or negative numbers.
TEST(FileInfoTest, SizesBeyond4GiBComeOutWhole) {
  temp_dir dir;
  const std::string path = dir / "sparse";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // 5 << 30 is 5368709120, plus 3 gives 5368709123; cut to 32 bits this would read 1073741827.
  // ftruncate leaves the file sparse, so no data blocks are needed.
  const std::int64_t size = (std::int64_t{5} << 30) + 3;
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  vorn_file_info info{};
  ASSERT_EQ(vorn_filename_get_file_info(path.c_str(), &info), 1);
  EXPECT_EQ(info.size, size);
}

TEST(FileInfoTest, WrappersPassTheSystemsResultsThrough) {
  temp_dir dir;
  char saved[4096];
  ASSERT_NE(vorn_get_current_directory(saved, sizeof saved), nullptr);
  char tiny[2];
  EXPECT_EQ(vorn_get_current_directory(tiny, sizeof tiny), nullptr);
  ASSERT_EQ(vorn_change_directory(dir.path().c_str()), 0);
  char now[4096];
  ASSERT_NE(vorn_get_current_directory(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), dir.path());
  testing_support::write_file("gone", "x");
  EXPECT_EQ(vorn_remove_file("gone"), 0);
  EXPECT_EQ(vorn_remove_file("gone"), -1);
  EXPECT_EQ(vorn_change_directory("missing"), -1);
  ASSERT_EQ(vorn_change_directory(saved), 0);
}

// Whether a name's directories below a base may be written and started
// through: a link among them is refused; the last component (the file itself),
// directories still to be made and what stands below a plain file are not
// looked at (writing there fails by itself).
TEST(FileInfoTest, DirectoryPartOfANameMayHoldNoLink) {
  // The links in base point into outside, so following one as a directory would leave base.
  temp_dir base, outside;
  ASSERT_EQ(mkdir((base / "dir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((base / "dir/sub").c_str(), 0700), 0);
  testing_support::write_file(base / "file", "x");
  ASSERT_EQ(symlink(outside.path().c_str(), (base / "link").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (base / "dir/sub/link").c_str()), 0);
  ASSERT_EQ(symlink("file", (base / "dir/last").c_str()), 0);
  ASSERT_EQ(mkfifo((base / "pipe").c_str(), 0600), 0);
  const struct {
    const char *name;
    int no_link;
  } cases[] = {
      {"client", 1},
      {"dir/client", 1},
      {"dir/sub/client", 1},
      {"/dir//client", 1},
      {"new/deeper/client", 1},
      {"dir/new/client", 1},
      {"dir/last", 1},
      {"link", 1},
      {"link/client", 0},
      {"dir/sub/link/client", 0},
      {"link/new/client", 0},
      {"file/client", 1},
      {"pipe/client", 1},
  };
  // Each name is taken relative to base. A link used as a directory ("link/client",
  // "dir/sub/link/client", "link/new/client") gives 0. A link as the last component ("link",
  // "dir/last"), missing directories, and names under a file or FIFO give 1.
  for (const auto &c : cases)
    EXPECT_EQ(vorn_directory_part_has_no_link(base.path().c_str(), c.name), c.no_link) << c.name;
}

// What stands at a path decides whether it opens: only a regular file does,
// a FIFO is refused at once instead of blocking the caller, and a link is not
// followed when the caller says O_NOFOLLOW (as every writer does).
TEST(FileInfoTest, OnlyRegularFilesOpenAndNothingWaitsOnAFifo) {
  temp_dir dir, outside;
  testing_support::write_file(dir / "file", "content\n");
  testing_support::write_file(outside / "victim", "victim\n");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((outside / "victim").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((outside / "new").c_str(), (dir / "dangling").c_str()), 0);
  const int read_only = O_RDONLY | O_CLOEXEC;
  // With O_NOFOLLOW in the write flags, "link" opens for reading but not for writing. Without it,
  // O_CREAT through "dangling" would create outside/new.
  const int write_new = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  const struct {
    const char *name;
    int flags;
    bool opens;
  } cases[] = {
      {"file", read_only, true},    {"file", write_new, true},  {"absent", write_new, true},
      {"fifo", read_only, false},   {"fifo", write_new, false}, {"fifo", O_RDWR, false},
      {"link", read_only, true},    {"link", write_new, false}, {"dangling", write_new, false},
      {"missing", read_only, false},
  };
  for (const auto &c : cases) {
    // The mode 0600 matters only where O_CREAT actually creates a file, here "absent".
    const int fd = vorn_open_regular_file((dir / c.name).c_str(), c.flags, 0600);
    EXPECT_EQ(fd >= 0, c.opens) << c.name << " " << c.flags;
    if (fd < 0) continue;
    // The descriptor blocks again, as its user expects.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
  }
  // These two checks show that the refused dangling link created nothing outside and that the
  // refused link left the victim's content unchanged.
  EXPECT_FALSE(testing_support::path_exists(outside / "new"));
  EXPECT_EQ(testing_support::read_file(outside / "victim"), "victim\n");
}

}  // namespace
