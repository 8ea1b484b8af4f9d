// The atomic replacement of a file: what the name holds before and after a
// commit, with every way of naming the temporary; failures that are real (a
// file-size limit part way, a rename onto a directory, a directory this user
// cannot write); things planted under the temporary's and the target's names;
// abandoning; the permission bits.
#include "support/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace {

using testing_support::path_exists;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::temp_dir;
using testing_support::write_file;

// The names in `directory`, sorted.
std::vector<std::string> names_in(const std::string &directory) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(directory.c_str())) {
    while (dirent *e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_symbolic_link(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string bytes(size_t count, char first) {
  std::string text(count, '\0');
  for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

class AtomicFileTest : public testing::Test {
 protected:
  std::string target() const { return dir_ / "file.txt"; }
  temp_dir dir_;
};

// Pieces around the buffer's size: small ones that stay in it, one that fills
// it exactly, and one larger than the whole buffer.
TEST_F(AtomicFileTest, TheNameHoldsTheOldFileUntilCommitAndThenAllOfTheNew) {
  const size_t buffer = vorn_atomic_file::buffer_size;
  const std::vector<std::string> pieces = {
      "first line\n", "", bytes(100, 'a'), bytes(buffer - 111, 'b'), bytes(3 * buffer + 7, 'c'),
      "last\n"};
  std::string whole;
  for (const std::string &piece : pieces) whole += piece;

  struct naming_case {
    const char *name;
    // As given to begin(); "" for null.
    std::string temporary;
    bool old_file;
    // The temporary's name in the directory, when it is fixed.
    std::string temporary_name;
  };
  const naming_case cases[] = {
      {"beside the file, unique", "", true, ""},
      {"no old file", "", false, ""},
      {"a bare fixed name", "file.tmp", true, "file.tmp"},
      {"a fixed name with the directory", dir_ / "file.tmp", true, "file.tmp"},
      {"a bare pattern", ".writer.XXXXXX", true, ""},
  };
  for (const naming_case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(target().c_str());
    if (c.old_file) write_file(target(), "old\n");
    vorn_atomic_file file;
    ASSERT_TRUE(
        file.begin(target().c_str(), 0644, c.temporary.empty() ? nullptr : c.temporary.c_str()));
    const std::string temporary = file.temporary_path();
    EXPECT_EQ(temporary.compare(0, dir_.path().size() + 1, dir_.path() + "/"), 0) << temporary;
    if (!c.temporary_name.empty()) {
      EXPECT_EQ(temporary, dir_ / c.temporary_name);
    }
    if (c.temporary.empty()) {
      EXPECT_EQ(temporary.size(), target().size() + 7) << temporary;
    }
    for (const std::string &piece : pieces) EXPECT_TRUE(file.write(piece.data(), piece.size()));
    // Everything written so far is elsewhere: the name still gives the old file.
    EXPECT_EQ(path_exists(target()), c.old_file);
    if (c.old_file) {
      EXPECT_EQ(read_file(target()), "old\n");
    }
    EXPECT_TRUE(path_exists(temporary));

    EXPECT_TRUE(file.commit());
    EXPECT_EQ(read_file(target()), whole);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"file.txt"});
    EXPECT_STREQ(file.temporary_path(), "");
    EXPECT_EQ(file.descriptor(), -1);
  }
}

TEST_F(AtomicFileTest, OneCallWritesAWholeBuffer) {
  write_file(target(), "old\n");
  const std::string text = bytes(70000, 'x');
  EXPECT_TRUE(vorn_atomic_write_file(target().c_str(), text.data(), text.size(), 0600));
  EXPECT_EQ(read_file(target()), text);
  EXPECT_TRUE(vorn_atomic_write_file(target().c_str(), "", 0, 0600, "file.tmp"));
  EXPECT_EQ(read_file(target()), "");
  EXPECT_FALSE(vorn_atomic_write_file((dir_ / "missing/file.txt").c_str(), "x", 1, 0600));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"file.txt"});
}

// A caller writing through another layer (zlib) and reading back what it
// wrote works on the descriptor, in order with write().
TEST_F(AtomicFileTest, TheDescriptorCarriesOnWhereWriteLeftOff) {
  vorn_atomic_file file;
  ASSERT_TRUE(file.begin(target().c_str(), 0644));
  ASSERT_TRUE(file.write("abc", 3));
  ASSERT_TRUE(file.flush());
  ASSERT_EQ(::write(file.descriptor(), "def", 3), 3);
  ASSERT_TRUE(file.write("ghi", 3));
  ASSERT_TRUE(file.flush());
  char back[16] = {};
  EXPECT_EQ(pread(file.descriptor(), back, sizeof back, 0), 9);
  EXPECT_STREQ(back, "abcdefghi");
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(read_file(target()), "abcdefghi");
}

TEST_F(AtomicFileTest, ThePermissionBitsAreExactlyTheGivenModeWhateverTheUmask) {
  const struct {
    mode_t mode;
    mode_t umask;
  } cases[] = {{0600, 022}, {0644, 077}, {0640, 0}, {0444, 022}, {0664, 002}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.mode << " umask " << c.umask);
    const mode_t saved = umask(c.umask);
    for (const char *temporary : {static_cast<const char *>(nullptr), "file.tmp"}) {
      EXPECT_TRUE(vorn_atomic_write_file(target().c_str(), "x", 1, c.mode, temporary));
      EXPECT_EQ(testing_support::file_mode(target()), static_cast<int>(c.mode));
    }
    umask(saved);
  }
}

// A file-size limit makes the write fail part way, as a full disk does: early
// in write() for a large piece, or only in commit() when everything fitted in
// the buffer. Either way the old file stays whole and the temporary goes.
TEST_F(AtomicFileTest, AWriteThatFailsPartWayKeepsTheOldFile) {
  const struct {
    const char *name;
    size_t size;
    bool write_fails;
  } cases[] = {
      {"in write()", 4 * vorn_atomic_file::buffer_size, true},
      {"in commit()", 2000, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target(), "old\n");
    const int status = run_in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {1024, 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
      vorn_atomic_file file;
      if (!file.begin(target().c_str(), 0644, nullptr)) return 10;
      const std::string text = bytes(c.size, 'a');
      if (file.write(text.data(), text.size()) == c.write_fails) return 11;
      // The failure is kept: nothing more is taken.
      if (c.write_fails && file.write("x", 1)) return 12;
      if (file.commit()) return 13;
      if (errno != EFBIG) return 14;
      return 0;
    });
    ASSERT_NE(status, 90) << "setrlimit failed";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(target()), "old\n");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"file.txt"});
  }
}

TEST_F(AtomicFileTest, ARenameThatFailsRemovesTheTemporary) {
  // A directory under the name: the file cannot be renamed over it.
  ASSERT_EQ(mkdir(target().c_str(), 0700), 0);
  write_file(target() + "/inside", "kept");
  for (const char *temporary : {static_cast<const char *>(nullptr), "file.tmp"}) {
    EXPECT_FALSE(vorn_atomic_write_file(target().c_str(), "new", 3, 0644, temporary));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(read_file(target() + "/inside"), "kept");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"file.txt"});
  }
}

// As root the permission bits do not stop a write, so the begin runs as
// another user then; the directory is readable by all and writable by none.
TEST_F(AtomicFileTest, NothingIsWrittenInADirectoryThisUserCannotWrite) {
  write_file(target(), "old\n");
  ASSERT_EQ(chmod(target().c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  const int status = run_in_child([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
    for (const char *temporary : {static_cast<const char *>(nullptr), "file.tmp"}) {
      vorn_atomic_file file;
      if (file.begin(target().c_str(), 0644, temporary)) return 10;
      if (errno != EACCES) return 11;
      if (file.descriptor() != -1 || file.temporary_path()[0] != '\0') return 12;
    }
    return 0;
  });
  chmod(dir_.path().c_str(), 0700);
  ASSERT_NE(status, 90) << "cannot switch to an unprivileged user";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(target()), "old\n");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"file.txt"});
}

// Whatever waits under a fixed temporary name (left by a writer that was
// killed, or planted) is removed, never opened: the file it may lead to keeps
// its contents and no file appears where a link points.
TEST_F(AtomicFileTest, NothingPlantedUnderTheTemporaryNameIsFollowed) {
  const std::string temporary = dir_ / "file.tmp";
  const std::string victim = dir_ / "victim";
  const std::string elsewhere = dir_ / "elsewhere";
  const struct {
    const char *name;
    std::function<void()> plant;
  } cases[] = {
      {"a symbolic link to another file",
       [&] { ASSERT_EQ(symlink(victim.c_str(), temporary.c_str()), 0); }},
      {"a symbolic link to nothing yet",
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), temporary.c_str()), 0); }},
      {"a hard link to another file",
       [&] { ASSERT_EQ(link(victim.c_str(), temporary.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(temporary.c_str(), 0600), 0); }},
      {"a file left by a killed writer", [&] { write_file(temporary, "half a versi"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(victim, "precious");
    write_file(target(), "old\n");
    c.plant();
    vorn_atomic_file file;
    ASSERT_TRUE(file.begin(target().c_str(), 0644, "file.tmp"));
    ASSERT_TRUE(file.write("new\n", 4));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(read_file(target()), "new\n");
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"file.txt", "victim"}));
  }
}

TEST_F(AtomicFileTest, ADirectoryUnderTheTemporaryNameStopsTheWrite) {
  write_file(target(), "old\n");
  ASSERT_EQ(mkdir((dir_ / "file.tmp").c_str(), 0700), 0);
  vorn_atomic_file file;
  EXPECT_FALSE(file.begin(target().c_str(), 0644, "file.tmp"));
  EXPECT_EQ(read_file(target()), "old\n");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"file.tmp", "file.txt"}));
}

// The rename replaces a link under the target's name: the file it pointed to
// is not written.
TEST_F(AtomicFileTest, ALinkUnderTheTargetsNameIsReplacedNotWrittenThrough) {
  const std::string victim = dir_ / "victim";
  write_file(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), target().c_str()), 0);
  EXPECT_TRUE(vorn_atomic_write_file(target().c_str(), "new\n", 4, 0644));
  EXPECT_FALSE(is_symbolic_link(target()));
  EXPECT_EQ(read_file(target()), "new\n");
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(AtomicFileTest, AnAbandonedVersionLeavesNoTemporary) {
  const struct {
    const char *name;
    const char *temporary;
    std::function<void(std::unique_ptr<vorn_atomic_file> &)> drop;
  } cases[] = {
      {"abandon()", nullptr, [](std::unique_ptr<vorn_atomic_file> &f) { f->abandon(); }},
      {"abandon(), fixed name", "file.tmp",
       [](std::unique_ptr<vorn_atomic_file> &f) { f->abandon(); }},
      {"the destructor", nullptr, [](std::unique_ptr<vorn_atomic_file> &f) { f.reset(); }},
      {"the destructor, fixed name", "file.tmp",
       [](std::unique_ptr<vorn_atomic_file> &f) { f.reset(); }},
      {"a second begin()", nullptr,
       [this](std::unique_ptr<vorn_atomic_file> &f) {
         ASSERT_TRUE(f->begin((dir_ / "other").c_str(), 0644));
         f->abandon();
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target(), "old\n");
    auto file = std::make_unique<vorn_atomic_file>();
    ASSERT_TRUE(file->begin(target().c_str(), 0644, c.temporary));
    ASSERT_TRUE(file->write("new\n", 4));
    ASSERT_TRUE(file->flush());
    c.drop(file);
    EXPECT_EQ(read_file(target()), "old\n");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"file.txt"});
    // Nothing is begun any more.
    if (file != nullptr) {
      EXPECT_FALSE(file->write("x", 1));
      EXPECT_FALSE(file->commit());
      EXPECT_EQ(errno, EBADF);
    }
  }
}

// The temporary must be in the target's directory, or the rename could cross
// file systems and the directory synced would be the wrong one.
TEST_F(AtomicFileTest, ATemporaryOutsideTheTargetsDirectoryIsRefused) {
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
  const struct {
    std::string path;
    std::string temporary;  // "-" for null
  } cases[] = {
      {target(), dir_ / "sub/file.tmp"},
      {target(), "sub/file.tmp"},
      {target(), "/tmp/file.tmp"},
      {target(), dir_.path() + "/"},
      {target(), target()},
      {target(), "file.txt"},  // the target itself, as a bare name
      {dir_.path() + "/", "-"},
      {"", "-"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path + " through " + c.temporary);
    vorn_atomic_file file;
    EXPECT_FALSE(
        file.begin(c.path.c_str(), 0644, c.temporary == "-" ? nullptr : c.temporary.c_str()));
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(names_in(dir_ / "sub").empty());
}

}  // namespace
