// The manifest: its line grammar, loading, pruning, merging and the saved file.
#include "updater/file_manifest.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/test_support.h"

using testing_support::log_capture;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

namespace {

const char header[] =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

const char digest[] = "0123456789abcdef0123";  // 20 characters

std::vector<std::string> names_of(const ketu_file_manifest &m) {
  std::vector<std::string> names;
  for (ketu_file_entry *e = m.head; e != nullptr; e = e->next) names.push_back(e->name);
  return names;
}

TEST(FileManifestTest, LinesFollowTheGrammar) {
  struct {
    const char *line;
    int accepted;
    const char *hash;  // null: no entry
    int size;
    const char *name;
    const char *error;  // the reason's ending, or null
  } cases[] = {
      {"", 1, nullptr, 0, nullptr, nullptr},
      {" \t ", 1, nullptr, 0, nullptr, nullptr},
      {"  \t# 0123456789 5 x", 1, nullptr, 0, nullptr, nullptr},
      {"0123456789abcdef 12 client.bin", 1, "0123456789abcdef", 12, "client.bin", nullptr},
      {"\t 0123456789 12 a", 1, "0123456789", 12, "a", nullptr},
      {"0123456789Z 1 a", 1, "0123456789Z", 1, "a", nullptr},
      {"0123456789 -5 a", 1, "0123456789", -5, "a", nullptr},
      {"0123456789 + a", 1, "0123456789", 0, "a", nullptr},
      {"0123456789 12ab a", 1, "0123456789", 12, "a", nullptr},
      {"0123456789 1 dir/my game  client  ", 1, "0123456789", 1, "dir/my game  client  ", nullptr},
      {"0123456789 1 name\r", 1, "0123456789", 1, "name\r", nullptr},
      {"0123456789\t\t7\t\tx", 1, "0123456789", 7, "x", nullptr},
      {"012345678 1 a", 0, nullptr, 0, nullptr, " - bad or missing hash field for line:"},
      {"012345678A 1 a", 0, nullptr, 0, nullptr, " - bad or missing hash field for line:"},
      {"0123456789", 0, nullptr, 0, nullptr, " - bad or missing file size for line:"},
      {"0123456789 -x a", 0, nullptr, 0, nullptr, " - bad or missing file size for line:"},
      {"0123456789 x5 a", 0, nullptr, 0, nullptr, " - bad or missing file size for line:"},
      {"0123456789 5", 0, nullptr, 0, nullptr, " - missing file name for line:"},
      {"0123456789 5  ", 0, nullptr, 0, nullptr, " - missing file name for line:"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    log_capture log;
    ketu_file_entry *entry = reinterpret_cast<ketu_file_entry *>(1);
    EXPECT_EQ(parse_manifest_line("downloaded data", c.line, &entry), c.accepted);
    if (c.hash == nullptr) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_STREQ(entry->hash, c.hash);
      EXPECT_EQ(entry->size, c.size);
      EXPECT_STREQ(entry->name, c.name);
      delete entry;
    }
    if (c.error != nullptr)
      EXPECT_EQ(log.text(),
                std::string("Syntax error in downloaded data") + c.error + "\n" + c.line + "\n");
    else
      EXPECT_EQ(log.text(), "");
  }
}

TEST(FileManifestTest, ALongDigestIsKeptUpTo5999Characters) {
  std::string long_digest = "0123456789" + std::string(7000, 'f');
  ketu_file_entry *entry = nullptr;
  ASSERT_EQ(parse_manifest_line("x", (long_digest + " 1 a").c_str(), &entry), 1);
  EXPECT_EQ(std::string(entry->hash), long_digest.substr(0, 5999));
  delete entry;
}

TEST(FileManifestTest, SavedFileIsExactAndLoadsBack) {
  temp_dir dir;
  ketu_file_manifest m;
  ketu_file_entry *a = ketu_file_entry::create("a", digest, 123);
  ketu_file_entry *b = ketu_file_entry::create("dir/b c ", "0123456789abcdef012", 1234567890);
  m.merge_entry(a);
  m.merge_entry(b);
  log_capture log;
  ASSERT_EQ(m.save_file((dir / "update_manifest.lst").c_str()), 1);
  EXPECT_EQ(read_file(dir / "update_manifest.lst"),
            std::string(header) + "0123456789abcdef012 1234567890 dir/b c \n" + digest +
                "        123 a\n");
  // Only this user's launchers read it.
  EXPECT_EQ(testing_support::file_mode(dir / "update_manifest.lst"), 0600);
  EXPECT_EQ(log.text(),
            "Error in ketu_file_manifest::save_file(), file 'dir/b c ' had short hash len of "
            "19.\n\n");

  ketu_file_manifest loaded;
  EXPECT_EQ(loaded.load_file((dir / "update_manifest.lst").c_str()), 2);
  EXPECT_EQ(names_of(loaded), (std::vector<std::string>{"dir/b c ", "a"}));
  EXPECT_EQ(loaded.find_entry("a")->size, 123);
  delete a;
  delete b;
}

TEST(FileManifestTest, MergeUpdatesInPlaceOrPutsNewEntriesFirst) {
  ketu_file_manifest m;
  ketu_file_entry *a = ketu_file_entry::create("A", digest, 1);
  ketu_file_entry *b = ketu_file_entry::create("B", digest, 2);
  ketu_file_entry *a2 = ketu_file_entry::create("A", "ffffffffff", 3);
  m.merge_entry(a);
  m.merge_entry(b);
  m.merge_entry(a2);
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"B", "A"}));
  EXPECT_STREQ(m.find_entry("A")->hash, "ffffffffff");
  EXPECT_EQ(m.find_entry("A")->size, 3);
  // The manifest keeps copies, not the caller's entries.
  EXPECT_NE(m.find_entry("A"), a);
  delete a;
  delete b;
  delete a2;
}

TEST(FileManifestTest, LoadStopsAtASyntaxErrorAndReloadsStartEmpty) {
  temp_dir dir;
  const std::string path = dir / "m.lst";
  write_file(path, std::string(header) + "0123456789 1 first\r\n# note\r\n   \r\n" +
                       "0123456789 2 first\n0123456789 x broken\n0123456789 3 after\n");
  ketu_file_manifest m;
  log_capture log;
  EXPECT_EQ(m.load_file(path.c_str()), -1);
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"first", "first"}));
  // Two lines of one name: both kept, the later one found.
  EXPECT_EQ(m.find_entry("first")->size, 2);
  EXPECT_EQ(log.text(),
            "Syntax error in file manifest - bad or missing file size for line:\n0123456789 x "
            "broken\n");

  write_file(path, std::string(header) + "0123456789 1 only\n");
  EXPECT_EQ(m.load_file(path.c_str()), 1);
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"only"}));
  EXPECT_EQ(m.index.count, 1u);
  EXPECT_EQ(m.load_file((dir / "missing").c_str()), -1);
  EXPECT_EQ(m.head, nullptr);
}

TEST(FileManifestTest, PruneKeepsOnlyRegularFilesInOrder) {
  temp_dir dir;
  mkdir((dir / "S").c_str(), 0700);
  mkdir((dir / "D").c_str(), 0700);
  write_file(dir / "S/F", "x");
  write_file(dir / "top", "x");
  ketu_file_manifest m;
  for (const char *name : {"top", "gone", "S/F", "D", "S/missing"}) {
    ketu_file_entry *e = ketu_file_entry::create(name, digest, 1);
    m.merge_entry(e);
    delete e;
  }
  EXPECT_EQ(m.prune_missing(dir.path().c_str()), 2);
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"S/F", "top"}));
  EXPECT_EQ(m.find_entry("gone"), nullptr);
  EXPECT_EQ(m.index.count, 2u);
}

TEST(FileManifestTest, AFailedSaveKeepsTheOldFile) {
  temp_dir dir;
  const std::string path = dir / "update_manifest.lst";
  write_file(path, "old content\n");
  ketu_file_manifest m;
  ketu_file_entry *e = ketu_file_entry::create("a", digest, 1);
  m.merge_entry(e);
  delete e;
  log_capture log;
  // The directory is gone: nothing can be written beside the file.
  EXPECT_EQ(m.save_file((dir / "missing/update_manifest.lst").c_str()), 0);
  EXPECT_EQ(log.text(), "Error in ketu_file_manifest::save_file() - unable to save file '" +
                            (dir / "missing/update_manifest.lst") + "'.\n");
  // A directory where the file belongs: the rename fails and no temporary
  // file is left behind.
  mkdir((dir / "taken").c_str(), 0700);
  write_file(dir / "taken/x", "");
  EXPECT_EQ(m.save_file((dir / "taken").c_str()), 0);
  EXPECT_EQ(read_file(path), "old content\n");
  int files = 0;
  for (const char *probe : {"update_manifest.lst", "taken"})
    files += testing_support::path_exists(dir / probe);
  EXPECT_EQ(files, 2);
}

TEST(FileManifestTest, SaveOnAFullDiskFailsAndKeepsTheOldFile) {
  // A file-size limit makes writes fail part way, as a full disk does.
  int status = testing_support::run_in_child([] {
    temp_dir dir;
    const std::string path = dir / "update_manifest.lst";
    write_file(path, "old\n");
    ketu_file_manifest m;
    for (int i = 0; i < 200; ++i) {
      std::string name = "file" + std::to_string(i);
      ketu_file_entry *e = ketu_file_entry::create(name.c_str(), digest, i);
      m.merge_entry(e);
      delete e;
    }
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {512, 512};
    setrlimit(RLIMIT_FSIZE, &limit);
    if (m.save_file(path.c_str()) != 0) return 10;
    if (read_file(path) != "old\n") return 11;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(FileManifestTest, UnsafeNamesAreRecognised) {
  struct {
    const char *name;
    int safe;
  } cases[] = {
      // clang-format off
      {"client", 1}, {"dir/client", 1}, {"/client", 1}, {"a..b", 1}, {"..a/b", 1}, {"a/...", 1},
      {"sub/lock.tmp", 1},
      {"", 0}, {"/", 0}, {"//\\", 0}, {"..", 0}, {"../x", 0}, {"a/../../x", 0}, {"a\\..\\x", 0},
      {"a/..", 0}, {"/../.profile", 0},
      {"lock.tmp", 0}, {"/download.tmp", 0}, {"update_manifest.lst", 0},
      // The updater's own files under another spelling, and "." components,
      // which never name anything a plain name does not.
      {"./lock.tmp", 0}, {".//update_manifest.lst", 0}, {"./download.tmp", 0}, {".\\lock.tmp", 0},
      {"a/./b", 0}, {".", 0}, {"a/.", 0}, {".hidden", 1}, {"a/.b", 1},
      // Empty components and a trailing "/" give one file a second name.
      {"a//lock.tmp", 0}, {"lock.tmp/", 0}, {"bin//client", 0}, {"dir/", 0}, {"//lock.tmp", 0},
      // The directory maker splits at a backslash, the file system does not.
      {"a\\b", 0}, {"client\\", 0},
      // Below one of the updater's own names the entry would make a folder
      // where the updater writes its file; deeper in the tree the name is free.
      {"update_manifest.lst/x", 0}, {"download.tmp.part/x/y", 0}, {"list_timestamp.tmp/x", 0},
      {"/lock.tmp/x", 0}, {"download.tmp/x", 0}, {"download.tmp.part.tmp/x", 0},
      {"list_timestamp.txt/x", 0}, {"list_accepted.txt", 0}, {"list_accepted.tmp", 0},
      {"list_accepted.txt/x", 0}, {"x/list_accepted.txt", 1},
      {"list_timestamp.txt/x", 0}, {"kept_list.gz", 0}, {"kept_list.gz.minisig/x", 0},
      {"kept_list.txt.tmp", 0}, {"Kept_List.GZ.tmp/x", 0},
      {"update_manifest.lst.old", 1}, {"x/update_manifest.lst", 1}, {"download.tmpx", 1},
      {"x/download.tmp.part/y", 1}, {"lock.tmp.d/x", 1}, {"update_manifest.ls/x", 1},
      // Other spellings of the folder: the component rules refuse them all.
      {"./update_manifest.lst/x", 0}, {"update_manifest.lst//x", 0}, {"update_manifest.lst/./x", 0},
      {"update_manifest.lst/", 0}, {"//update_manifest.lst/x", 0},
      // A case-folding file system takes these for the updater's own names:
      // other cases, the Kelvin sign for "k", a long s, the "st" ligature.
      {"UPDATE_MANIFEST.LST", 0}, {"Lock.tmp/x", 0}, {"loc\xe2\x84\xaa.tmp", 0},
      {"li\xc5\xbft_timestamp.txt/x", 0}, {"update_manife\xef\xac\x86.lst/x", 0},
      {"update_manife\xef\xac\x86.l\xef\xac\x85", 0},
      // Letters that fold to something else are other names.
      {"lock\xc3\xa9.tmp", 1}, {"loc\xc4\xb7.tmp/x", 1}, {"\xc3\x9flock.tmp", 1},
      // clang-format on
  };
  for (const auto &c : cases) EXPECT_EQ(ketu_is_safe_name(c.name), c.safe) << c.name;
}

// What the C string does not show: a NUL byte inside, and the length a
// manifest line can hold.
TEST(FileManifestTest, NameRefusalSeesTheWholeName) {
  const std::string longest(ketu_manifest_name_limit, 'n');
  const struct {
    const char *label;
    std::string name;
    const char *refusal;  // null: accepted
  } cases[] = {
      {"NUL inside", std::string("client\0.sh", 10), "a NUL byte inside the name"},
      {"NUL at the end", std::string("client\0", 7), "a NUL byte inside the name"},
      {"longest name", longest, nullptr},
      {"one longer", longest + "n", "longer than the manifest can hold"},
      {"backslash", "a\\b", "a backslash in the name"},
      {"own file", "/update_manifest.lst", "one of the updater's own files"},
      {"own file in capitals", "LOCK.TMP", "one of the updater's own files"},
      {"below an own file", "update_manifest.lst/x", "below one of the updater's own files"},
      {"own file with a trailing slash", "lock.tmp/", "an empty component"},
      {"dot-dot", "a/../b", "a \"..\" component"},
  };
  for (const auto &c : cases) {
    const char *refusal = ketu_name_refusal(c.name.data(), c.name.size());
    EXPECT_STREQ(refusal, c.refusal) << c.label;
  }
}

// The manifest keeps what it can read back: the longest line save_file()
// writes for an accepted entry loads whole, one character more would be cut.
TEST(FileManifestTest, EntriesThatFitTheManifestReadBackWhole) {
  temp_dir dir;
  const std::string path = dir / "update_manifest.lst";
  const std::string digest64(64, 'a');
  const std::string fits(ketu_manifest_line_limit - 64 - 12, 'f');
  ketu_file_entry *fitting = ketu_file_entry::create(fits.c_str(), digest64.c_str(), 7);
  ketu_file_entry *longer = ketu_file_entry::create((fits + "x").c_str(), digest64.c_str(), 7);
  ketu_file_entry *shortest_digest =
      ketu_file_entry::create(std::string(ketu_manifest_name_limit, 'n').c_str(), "0123456789", 7);
  EXPECT_EQ(ketu_entry_fits_manifest(fitting), 1);
  EXPECT_EQ(ketu_entry_fits_manifest(longer), 0);
  EXPECT_EQ(ketu_entry_fits_manifest(shortest_digest), 1);
  ketu_file_manifest m;
  m.merge_entry(fitting);
  m.merge_entry(shortest_digest);
  ASSERT_EQ(m.save_file(path.c_str()), 1);
  ketu_file_manifest back;
  EXPECT_EQ(back.load_file(path.c_str()), 2);
  EXPECT_NE(back.find_entry(fits.c_str()), nullptr);
  EXPECT_NE(back.find_entry(shortest_digest->name), nullptr);
  delete fitting;
  delete longer;
  delete shortest_digest;
}

}  // namespace
