// Update runs and update passes against nginx on loopback: which files a run
// fetches, how single failures and hostile names leave the executables
// directory and the manifest, and when the manifest is saved, with the clock of
// the periodic save driven by the test. Each test has a configuration
// directory of its own and starts its own nginx.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "integration/local_update_run.h"
#include "integration/loopback_peers.h"
#include "integration/update_lists.h"
#include "updater/executable_updater.h"
#include "updater/file_updater.h"
#include "updater/kept_list.h"
#include "updater/update_layout.h"

namespace {

using update_lists::digest_of;
using update_lists::list_line;

using loopback_peers::compress_text;
using loopback_peers::nginx_server;
using testing_support::log_capture;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const char root_path[] = "/downloads/torvane_v3";
const char list_name[] = "manifest_linux32_executables.txt.gz";
const char not_modified_line[] =
    "Update list 'manifest_linux32_executables.txt.gz' not modified since the last start; using "
    "the copy kept on this computer.\n";

std::string repeated(const std::string &piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every path below `directory`, relative to it.
std::set<std::string> tree_of(const std::string &directory) {
  static std::set<std::string> *paths;
  static size_t prefix;
  std::set<std::string> result;
  paths = &result;
  prefix = directory.size() + 1;
  nftw(
      directory.c_str(),
      [](const char *path, const struct stat *, int, struct FTW *) {
        if (std::strlen(path) > prefix) paths->insert(path + prefix);
        return 0;
      },
      16, FTW_PHYS);
  return result;
}

struct manifest_row {
  std::string name;
  std::string hash;
  int size;
  bool operator==(const manifest_row &o) const {
    return name == o.name && hash == o.hash && size == o.size;
  }
};

std::ostream &operator<<(std::ostream &out, const manifest_row &r) {
  return out << r.name << " (" << r.size << ")";
}

manifest_row row_for(const std::string &name, const std::string &content) {
  return {name, digest_of(content), static_cast<int>(content.size())};
}

// The manifest file as the next run reads it.
std::vector<manifest_row> manifest_rows(const std::string &path) {
  ketu_file_manifest manifest;
  std::vector<manifest_row> rows;
  if (manifest.load_file(path.c_str()) < 0) return rows;
  for (const ketu_file_entry *e = manifest.head; e != nullptr; e = e->next)
    rows.push_back({e->name, e->hash, e->size});
  return rows;
}

void save_manifest(const std::string &path, const std::vector<manifest_row> &rows) {
  ketu_file_manifest manifest;
  // merge_entry puts each new entry first: add them back to front.
  for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
    ketu_file_entry *entry = ketu_file_entry::create(r->name.c_str(), r->hash.c_str(), r->size);
    manifest.merge_entry(entry);
    delete entry;
  }
  ASSERT_EQ(manifest.save_file(path.c_str()), 1);
}

// The percentages the window was given are in order and end at 100.
void expect_progress_to_100(const std::vector<double> &percents) {
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()))
      << ::testing::PrintToString(percents);
  EXPECT_GE(percents.front(), 0.0);
  EXPECT_DOUBLE_EQ(percents.back(), 100.0);
}

// The beta and -v settings, pointed at the running test.
int beta_setting = 0;
int verbose_setting = 0;
int test_beta_mode() { return beta_setting; }
int test_verbose_mode() { return verbose_setting; }

// What the window side of the run is told.
struct window_double {
  std::vector<double> percents;
  std::vector<update_progress> reports;
  int fatal_calls = 0;
  std::vector<std::string> notices;
  static void notice(void *user, const char *text) {
    static_cast<window_double *>(user)->notices.push_back(text);
  }
  static void progress(void *user, const update_progress &report) {
    auto *w = static_cast<window_double *>(user);
    w->percents.push_back(report.percent);
    w->reports.push_back(report);
  }
  static void fatal(void *user) { ++static_cast<window_double *>(user)->fatal_calls; }
};

// nginx serving the root path, a configuration directory laid out as the
// launcher's, and the run's outlets in a window's place.
class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    beta_setting = 0;
    verbose_setting = 0;
    std::string why;
    if (!nginx_.start(&why)) VIRELAN_MISSING_PEER(why);
    port_ = nginx_.port();
  }

  // Serves `content` as the file `name` below the root path.
  void serve(const std::string &name, const std::string &content) {
    nginx_.publish(std::string(root_path + 1) + "/" + name, content);
  }
  void serve_list(const std::string &text) {
    nginx_.publish(std::string(root_path + 1) + "/" + list_name, compress_text(text, true));
  }

  // The launcher's run with the configuration directory `config`.
  int run_in(const temp_dir &config, window_double &window) const {
    local_update_run update(port_, config / "executables", list_name);
    update.settings.beta_mode = test_beta_mode;
    update.settings.verbose_mode = test_verbose_mode;
    update.outlets.user = &window;
    update.outlets.progress = window_double::progress;
    update.outlets.fatal = window_double::fatal;
    update.outlets.notice = window_double::notice;
    update.settings.list_max_age_days = list_max_age_days_;
    update.settings.sleep_ms = sleep_ms_;
    return update.run();
  }
  int run() { return run_in(config_, window_); }

  std::string local(const std::string &name) const { return executables_ + "/" + name; }
  void put_local(const std::string &name, const std::string &content) {
    loopback_peers::make_directories(executables_);
    write_file(local(name), content);
  }

  nginx_server nginx_;
  temp_dir config_;
  const std::string executables_ = config_ / "executables";
  const std::string manifest_ = executables_ + "/update_manifest.lst";
  window_double window_;
  int port_ = -1;  // the update server's
  int list_max_age_days_ = 0;
  int (*sleep_ms_)(int) = nullptr;  // null: real pauses between tries
};

// The list holds two plain builds, newest first, and a beta build.
const std::string a2 = repeated("build 1.2 of the client\n", 2000);
const std::string a1 = repeated("build 1.1\n", 300);
const std::string a2beta = repeated("beta build 1.2\n", 700);

TEST_F(UpdateRunTest, ChoosesTheNewestEntryOfEachKindAndWrongSizedFiles) {
  // What is on disk before the run: absent, the served bytes, bytes of
  // another length, or other bytes of the same length.
  enum state { absent, served, wrong_size, same_size };
  const struct {
    const char *name;
    state disk[3];  // client-1.2, client-1.1, client-1.2beta
    bool a2_in_manifest;
    int beta;
    std::vector<std::string> fetched;
    const char *report;
    std::vector<manifest_row> manifest;
  } cases[] = {
      {"nothing on disk",
       {absent, absent, absent},
       false,
       0,
       {"client-1.2"},
       "One file to update.\n",
       {row_for("client-1.2", a2)}},
      {"nothing on disk, beta mode",
       {absent, absent, absent},
       false,
       1,
       {"client-1.2", "client-1.2beta"},
       "2 files to update.\n",
       {row_for("client-1.2beta", a2beta), row_for("client-1.2", a2)}},
      {"newest up to date, older missing",
       {served, absent, absent},
       true,
       0,
       {},
       "Everything appears to be up to date already.\n",
       {row_for("client-1.2", a2)}},
      // A wrong size counts wherever the entry stands, and beta mode is off.
      {"older builds of a wrong size",
       {served, wrong_size, wrong_size},
       true,
       0,
       {"client-1.1", "client-1.2beta"},
       "2 files to update.\n",
       {row_for("client-1.2beta", a2beta), row_for("client-1.1", a1), row_for("client-1.2", a2)}},
      // Right sizes but no manifest: only the first of each kind is compared.
      {"right sizes, empty manifest",
       {same_size, same_size, same_size},
       false,
       0,
       {"client-1.2"},
       "One file to update.\n",
       {row_for("client-1.2", a2)}},
  };
  const std::map<std::string, std::string> contents = {
      {"client-1.2", a2}, {"client-1.1", a1}, {"client-1.2beta", a2beta}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir config;
    const std::string executables = config / "executables";
    const std::string manifest = executables + "/update_manifest.lst";
    loopback_peers::make_directories(executables);
    std::map<std::string, std::string> before;
    const char *disk_names[] = {"client-1.2", "client-1.1", "client-1.2beta"};
    for (int i = 0; i < 3; ++i) {
      std::string content = contents.at(disk_names[i]);
      if (c.disk[i] == absent) continue;
      if (c.disk[i] == wrong_size) content += "x";
      if (c.disk[i] == same_size) content[0] ^= 1;
      write_file(executables + "/" + disk_names[i], content);
      before[disk_names[i]] = content;
    }
    if (c.a2_in_manifest) save_manifest(manifest, {row_for("client-1.2", a2)});
    serve("client-1.2", a2);
    serve("client-1.1", a1);
    serve("client-1.2beta", a2beta);
    serve_list(list_line("client-1.2", a2) + list_line("client-1.1", a1) +
               list_line("client-1.2beta", a2beta));
    beta_setting = c.beta;
    window_double window;
    log_capture log;

    EXPECT_EQ(run_in(config, window), 1);

    EXPECT_NE(log.text().find(c.report), std::string::npos) << log.text();
    for (const auto &file : contents) {
      const bool fetched =
          std::find(c.fetched.begin(), c.fetched.end(), file.first) != c.fetched.end();
      const std::string path = executables + "/" + file.first;
      if (fetched) {
        EXPECT_TRUE(read_file(path) == file.second) << file.first << " was not fetched";
      } else if (before.count(file.first) != 0) {
        EXPECT_TRUE(read_file(path) == before[file.first]) << file.first << " was changed";
      } else {
        EXPECT_FALSE(path_exists(path)) << file.first << " was fetched";
      }
    }
    EXPECT_EQ(manifest_rows(manifest), c.manifest);
    if (c.fetched.empty()) {
      EXPECT_TRUE(window.percents.empty());
    } else {
      expect_progress_to_100(window.percents);
    }
  }
}

// One chosen file fails, the other is installed all the same; the failed
// file's manifest entry and old file stay as they were, and the manifest is
// saved once, at the end.
TEST_F(UpdateRunTest, SingleFileFailureLeavesTheOtherFileInstalled) {
  const std::string old_content = "old build\n";
  const std::string beta_content = repeated("beta 9\n", 1000);
  const std::string content = repeated("build 2\n", 500);
  const struct {
    const char *name;
    std::string entry;    // the failing entry's name
    std::string served;   // what the server sends for it; empty: nothing (404)
    bool old_file;        // an old build on disk, recorded in the manifest
    std::string in_way;   // a directory (ending in "/") or file put in the way
    std::string reports;  // the failure's reports
    bool progress_to_100;
  } cases[] = {
      {"not on the server", "client-2", "", true, "",
       "Unable to update file 'client-2' - download failed.\n", true},
      // Refused at the length, before a byte is written.
      {"size differs from the list", "client-2", content.substr(1), true, "",
       "the response announces 3999 bytes where 4000 were expected.  Aborting download.\n", true},
      {"directory in the way", "client-2", content, false, "client-2/",
       "Unable to update file 'client-2' - cannot remove old version.\n", true},
      // The pass skips a file whose directory it cannot make before counting
      // its bytes, so the progress stops short of 100 here.
      {"file in the way of its directory", "bin/x86/client-2", content, false, "bin",
       "Unable to update file 'bin/x86/client-2' - cannot create directory.\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir config;
    const std::string executables = config / "executables";
    const std::string manifest = executables + "/update_manifest.lst";
    loopback_peers::make_directories(executables);
    std::vector<manifest_row> expected = {row_for("client-9beta", beta_content)};
    if (c.old_file) {
      write_file(executables + "/" + c.entry, old_content);
      save_manifest(manifest, {row_for(c.entry, old_content)});
      expected.push_back(row_for(c.entry, old_content));
    }
    if (!c.in_way.empty() && c.in_way.back() == '/') {
      loopback_peers::make_directories(executables + "/" + c.in_way + "inside");
    } else if (!c.in_way.empty()) {
      write_file(executables + "/" + c.in_way, "in the way\n");
    }
    if (!c.served.empty()) serve(c.entry, c.served);
    serve("client-9beta", beta_content);
    serve_list(list_line(c.entry, content) + list_line("client-9beta", beta_content));
    beta_setting = 1;
    verbose_setting = 1;
    window_double window;
    log_capture log;

    EXPECT_EQ(run_in(config, window), 1);

    const std::string text = log.text();
    EXPECT_NE(text.find("2 files to update.\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reports), std::string::npos) << text;
    EXPECT_TRUE(read_file(executables + "/client-9beta") == beta_content);
    if (c.old_file) {
      EXPECT_EQ(read_file(executables + "/" + c.entry), old_content);
    }
    if (c.in_way == "client-2/") {
      EXPECT_EQ(tree_of(executables + "/client-2"), std::set<std::string>{"inside"});
    }
    if (c.in_way == "bin") {
      EXPECT_EQ(read_file(executables + "/bin"), "in the way\n");
    }
    EXPECT_EQ(manifest_rows(manifest), expected);
    EXPECT_EQ(occurrences(text, "Saving file manifest"), 1u) << text;
    EXPECT_NE(text.find("Saving file manifest due to completion.\n"), std::string::npos);
    if (c.progress_to_100) {
      expect_progress_to_100(window.percents);
    }
  }
}

// A name of `length` characters in directories of 100, which the file system
// takes but a manifest line does not.
std::string long_name(size_t length) {
  std::string name;
  while (name.size() < length) name += name.size() % 101 == 100 ? '/' : 'n';
  return name;
}

TEST_F(UpdateRunTest, UnsafeNamesAreRefusedAndNothingLeavesTheDirectory) {
  const std::string evil = "#!/bin/sh\necho owned\n";
  // Where a careless client would find these names on the server: nginx
  // resolves the ".." itself; what a cut or re-read name would fetch is
  // served under that name.
  nginx_.publish("downloads/evil", evil);
  nginx_.publish("downloads/x", evil);
  serve("..\\x", evil);
  serve("client-4", evil);
  serve("a\\b", evil);
  serve("bin/client-5", evil);
  serve(long_name(1400), evil);
  serve(long_name(960), evil);
  serve("client-3", a1);
  const std::string unsafe[] = {
      "../evil", "a/../../x", "/", "..\\x",
      // A NUL byte would install "client-4" under the cut name.
      std::string("client-4\0.sh", 12),
      // The directory maker splits at a backslash, the file system does not.
      "a\\b",
      // The updater's files and plain names under other spellings.
      "lock.tmp/", "//download.tmp", "bin//client-5", "./update_manifest.lst",
      // Longer than any manifest line, and longer than this list's lines (a
      // 64-character digest) leave room for.
      long_name(1400), long_name(960)};
  std::string list;
  for (const std::string &name : unsafe) list += list_line(name, evil);
  serve_list(list + list_line("client-3", a1));
  log_capture log;

  EXPECT_EQ(run(), 1);

  const std::string text = log.text();
  for (const std::string &name : unsafe)
    EXPECT_NE(text.find(std::string("Refusing unsafe file name '") + name.c_str() +
                        "' from the update list.\n"),
              std::string::npos)
        << name << "\n"
        << text;
  EXPECT_NE(text.find("File name refused: a NUL byte inside the name.\n"), std::string::npos);
  EXPECT_NE(text.find("File name refused: longer than the manifest can hold.\n"),
            std::string::npos);
  EXPECT_NE(text.find("One file to update.\n"), std::string::npos) << text;
  // The list's file, the manifest and the list kept for the next start.
  const std::set<std::string> expected = {"executables", "executables/client-3",
                                          "executables/list_accepted.txt",
                                          "executables/update_manifest.lst",
                                          "executables/kept_list.gz", "executables/kept_list.txt"};
  EXPECT_EQ(tree_of(config_.path()), expected);
  EXPECT_EQ(manifest_rows(manifest_), std::vector<manifest_row>{row_for("client-3", a1)});
}

// A folder named as one of the updater's files would stand where the manifest
// (or the resume record, the signed list's record, the kept list) is written
// on every run.
TEST_F(UpdateRunTest, NamesBelowTheUpdatersOwnFilesAreRefusedAndLaterRunsAreUpToDate) {
  const std::string evil = "#!/bin/sh\necho owned\n";
  const std::string below_own[] = {"update_manifest.lst/x", "download.tmp.part/x/y",
                                   "list_timestamp.tmp/x", "kept_list.gz/x"};
  std::string list;
  for (const std::string &name : below_own) {
    serve(name, evil);
    list += list_line(name, evil);
  }
  serve("client-3", a1);
  serve_list(list + list_line("client-3", a1));
  {
    log_capture log;
    EXPECT_EQ(run(), 1);
    const std::string text = log.text();
    for (const std::string &name : below_own)
      EXPECT_NE(text.find("Refusing unsafe file name '" + name + "' from the update list.\n"),
                std::string::npos)
          << name << "\n"
          << text;
    EXPECT_EQ(occurrences(text, "File name refused: below one of the updater's own files.\n"), 4u)
        << text;
    EXPECT_NE(text.find("One file to update.\n"), std::string::npos) << text;
  }
  EXPECT_EQ(tree_of(config_.path()),
            (std::set<std::string>{"executables", "executables/client-3",
                                   "executables/list_accepted.txt",
                                   "executables/update_manifest.lst", "executables/kept_list.gz",
                                   "executables/kept_list.txt"}));
  struct stat info;
  ASSERT_EQ(lstat(manifest_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(manifest_rows(manifest_), std::vector<manifest_row>{row_for("client-3", a1)});

  log_capture again;
  EXPECT_EQ(run(), 1);
  EXPECT_NE(again.text().find("Everything appears to be up to date already.\n"), std::string::npos)
      << again.text();
  EXPECT_EQ(again.text().find("unable to save manifest"), std::string::npos) << again.text();
  EXPECT_EQ(manifest_rows(manifest_), std::vector<manifest_row>{row_for("client-3", a1)});
}

TEST_F(UpdateRunTest, ListOfRefusedNamesIsNotReportedAsUpToDate) {
  serve_list(list_line("../evil", a1) + list_line(std::string("client\0x", 8), a1));
  log_capture log;

  EXPECT_EQ(run(), 1);

  EXPECT_NE(log.text().find("Every entry of the update list was refused; nothing was updated.\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("Everything appears to be up to date already."), std::string::npos);
  EXPECT_FALSE(path_exists(manifest_));
}

TEST_F(UpdateRunTest, NestedNamesGetTheirDirectories) {
  serve("bin/x86/client-4", a1);
  serve("betas/client-4beta", a2beta);
  // A leading "/" asks for the same file on the server and stays in the name.
  serve_list(list_line("bin/x86/client-4", a1) + list_line("/betas/client-4beta", a2beta));
  beta_setting = 1;
  log_capture log;

  EXPECT_EQ(run(), 1);

  EXPECT_TRUE(read_file(local("bin/x86/client-4")) == a1);
  EXPECT_TRUE(read_file(local("betas/client-4beta")) == a2beta);
  EXPECT_EQ(manifest_rows(manifest_),
            (std::vector<manifest_row>{row_for("/betas/client-4beta", a2beta),
                                       row_for("bin/x86/client-4", a1)}));
  expect_progress_to_100(window_.percents);
}

TEST_F(UpdateRunTest, UnreachableServerLeavesEverythingAsItWas) {
  put_local("client-1.2", "old\n");
  save_manifest(manifest_, {row_for("client-1.2", "old\n")});
  const std::string manifest_before = read_file(manifest_);
  port_ = loopback_peers::free_loopback_port();
  log_capture log;

  EXPECT_EQ(run(), 0);

  EXPECT_NE(log.text().find("Error fetching update file 'manifest_linux32_executables.txt.gz' "
                            "from remote server, aborting update.\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read_file(manifest_), manifest_before);
  EXPECT_EQ(tree_of(config_.path()), (std::set<std::string>{"executables", "executables/client-1.2",
                                                            "executables/update_manifest.lst"}));
  EXPECT_TRUE(window_.percents.empty());
}

int no_pause(int) { return 0; }

// Without update keys a list's age runs from when the last one was accepted
// (list_accepted.txt). An old record with the server unreachable warns in the
// log and on the notice and ends the run as before; a list accepted now is
// fresh and rewrites the record; limit 0 and no record stay silent.
TEST_F(UpdateRunTest, UnsignedListAgeRunsFromTheLastAcceptance) {
  const std::string record = local("list_accepted.txt");
  const long long now = static_cast<long long>(std::time(nullptr));
  const std::string eight_days_ago = std::to_string(now - 8 * 86400 - 60) + "\n";
  const std::string warning =
      "The update list is 8 days old: the update server may be out of date.";
  const int reachable = port_;
  const int unreachable = loopback_peers::free_loopback_port();
  sleep_ms_ = no_pause;
  put_local("client-1.2", "old\n");
  save_manifest(manifest_, {row_for("client-1.2", "old\n")});
  serve("client-1.2", "old\n");
  serve_list(list_line("client-1.2", "old\n"));
  const struct {
    const char *name;
    const char *record;  // null: none
    int limit;
    bool server_up;
    int result;
    bool warned;
  } cases[] = {
      {"an old record, the server unreachable", eight_days_ago.c_str(), 7, false, 0, true},
      {"the same, limit 0", eight_days_ago.c_str(), 0, false, 0, false},
      {"the same, a limit above its age", eight_days_ago.c_str(), 9, false, 0, false},
      {"no record, the server unreachable", nullptr, 7, false, 0, false},
      {"a damaged record, the server unreachable", "soon\n", 7, false, 0, false},
      {"an old record, and a list accepted now", eight_days_ago.c_str(), 7, true, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    if (c.record != nullptr) write_file(record, c.record);
    list_max_age_days_ = c.limit;
    port_ = c.server_up ? reachable : unreachable;
    window_.notices.clear();
    const std::string manifest_before = read_file(manifest_);
    log_capture log;

    EXPECT_EQ(run(), c.result);

    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, warning + "\n"), c.warned ? 1u : 0u) << text;
    EXPECT_EQ(occurrences(text, "days old"), c.warned ? 1u : 0u) << text;
    EXPECT_EQ(std::count(window_.notices.begin(), window_.notices.end(), warning), c.warned ? 1 : 0)
        << ::testing::PrintToString(window_.notices);
    // The installed build stays as it was, ready to start.
    EXPECT_EQ(read_file(local("client-1.2")), "old\n");
    EXPECT_EQ(read_file(manifest_), manifest_before);
    if (!c.server_up) {
      EXPECT_NE(text.find("Error fetching update file 'manifest_linux32_executables.txt.gz' "
                          "from remote server, aborting update.\n"),
                std::string::npos)
          << text;
      EXPECT_EQ(path_exists(record), c.record != nullptr);
      continue;
    }
    EXPECT_NE(text.find("Everything appears to be up to date already.\n"), std::string::npos)
        << text;
    // Rewritten with the time of this run.
    const long long recorded = std::stoll(read_file(record));
    EXPECT_GE(recorded, now);
    EXPECT_LE(recorded, static_cast<long long>(std::time(nullptr)));
    EXPECT_FALSE(path_exists(local("list_accepted.tmp")));
    struct stat info;
    ASSERT_EQ(stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // Accepted just now: unreachable again, the list is fresh.
  port_ = unreachable;
  list_max_age_days_ = 1;
  window_.notices.clear();
  log_capture log;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(log.text().find("days old"), std::string::npos) << log.text();
  EXPECT_EQ(std::count(window_.notices.begin(), window_.notices.end(), warning), 0);
}

// Mirrors: a source that is down, silent, failing or serving a wrong file is
// left for the next one at once, without the pauses of another try, and the
// run keeps to the source that served it for the files after.
TEST_F(UpdateRunTest, ASourceThatFailsIsLeftForTheNextAndTheRunKeepsToIt) {
  loopback_peers::crafted_server crafted;
  std::string why;
  if (!crafted.start({"--hold", "30"}, &why)) VIRELAN_MISSING_PEER(why);
  const std::string content = repeated("build 2\n", 500);
  const std::string beta_content = repeated("beta 9\n", 1000);
  const std::string list = list_line("client-2", content) + list_line("client-9beta", beta_content);
  // The mirror that works, and a folder beside it that serves the list but
  // not every file as listed.
  nginx_.publish("b/" + std::string(list_name), compress_text(list, true));
  nginx_.publish("b/client-2", content);
  nginx_.publish("b/client-9beta", beta_content);
  nginx_.publish("a-missing/" + std::string(list_name), compress_text(list, true));
  nginx_.publish("a-missing/client-9beta", beta_content);
  nginx_.publish("a-short/" + std::string(list_name), compress_text(list, true));
  nginx_.publish("a-short/client-2", content.substr(8));
  nginx_.publish("a-short/client-9beta", beta_content);

  const std::string nginx = "http://127.0.0.1:" + std::to_string(port_);
  const std::string mirror = nginx + "/b/";
  const std::string crafted_url = "http://127.0.0.1:" + std::to_string(crafted.port());
  const std::string down =
      "http://127.0.0.1:" + std::to_string(loopback_peers::free_loopback_port()) + "/g/";
  const struct {
    const char *name;
    std::string first;
    bool list_from_first;
  } cases[] = {
      {"down", down, false},
      {"a 500", crafted_url + "/500/g/", false},
      {"a 404", crafted_url + "/404/g/", false},
      // An hour's Retry-After: another source is asked at once, not after it.
      {"a 503", crafted_url + "/unavailable/g/", false},
      {"silent", crafted_url + "/silent/g/", false},
      {"the list, but a file missing", nginx + "/a-missing/", true},
      {"the list, but a file of another size", nginx + "/a-short/", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir config;
    const std::string executables = config / "executables";
    const std::string sources = c.first + ";" + mirror;
    local_update_run update(port_, executables, list_name);
    update.settings.sources = sources.c_str();
    update.settings.deadline.window_ms = 1500;
    update.settings.deadline.wait_ms = 250;
    beta_setting = 1;
    verbose_setting = 0;
    update.settings.beta_mode = test_beta_mode;
    update.settings.verbose_mode = test_verbose_mode;
    log_capture log;

    EXPECT_EQ(update.run(), 1);

    const std::string text = log.text();
    EXPECT_EQ(read_file(executables + "/client-2"), content);
    EXPECT_EQ(read_file(executables + "/client-9beta"), beta_content);
    EXPECT_EQ(manifest_rows(update.manifest()),
              (std::vector<manifest_row>{row_for("client-9beta", beta_content),
                                         row_for("client-2", content)}));
    const std::string list_source = c.list_from_first ? c.first : mirror;
    EXPECT_NE(
        text.find("Update list '" + std::string(list_name) + "' came from " + list_source + ".\n"),
        std::string::npos)
        << text;
    // Once the mirror served, the run keeps to it.
    EXPECT_NE(text.find("File 'client-2' came from " + mirror + ".\n"), std::string::npos) << text;
    EXPECT_NE(text.find("File 'client-9beta' came from " + mirror + ".\n"), std::string::npos)
        << text;
    EXPECT_EQ(occurrences(text, "Update source " + c.first + " could not give"), 1u) << text;
    EXPECT_EQ(text.find("Retrying download"), std::string::npos) << text;
  }
}

// The answers to the requests for `path` in a server's log (nginx's access
// log or virelan-update-server's request lines, which both end a request with
// '"GET <path> HTTP/1.1" <status> <body bytes>'), as "<status> <bytes>".
std::vector<std::string> answers_for(const std::string &log, const std::string &path) {
  std::vector<std::string> answers;
  const std::string request = "\"GET " + path + " HTTP/1.1\" ";
  for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) {
    int status = 0;
    long long bytes = -1;
    if (std::sscanf(log.c_str() + at + request.size(), "%d %lld", &status, &bytes) == 2)
      answers.push_back(std::to_string(status) + " " + std::to_string(bytes));
  }
  return answers;
}

const std::string list_path = std::string(root_path) + "/" + list_name;

// nginx or our dev server, as a run's update server.
struct list_server {
  virtual ~list_server() = default;
  virtual bool start(std::string *why) = 0;
  virtual void publish(const std::string &name, const std::string &content) = 0;
  virtual int port() const = 0;
  // "<status> <bytes>" of each request for `path` so far.
  virtual std::vector<std::string> answers(const std::string &path) = 0;
};

struct nginx_list_server : list_server {
  bool start(std::string *why) override { return nginx.start(why); }
  void publish(const std::string &name, const std::string &content) override {
    nginx.publish(name, content);
  }
  int port() const override { return nginx.port(); }
  std::vector<std::string> answers(const std::string &path) override {
    return answers_for(nginx.access_log(), path);
  }
  nginx_server nginx;
};

struct dev_list_server : list_server {
  bool start(std::string *why) override { return server.start(why); }
  void publish(const std::string &name, const std::string &content) override {
    server.publish(name, content);
  }
  int port() const override { return server.port(); }
  std::vector<std::string> answers(const std::string &path) override {
    return answers_for(server.request_log(), path);
  }
  loopback_peers::dev_update_server server;
};

std::string whole(const std::string &bytes) { return "200 " + std::to_string(bytes.size()); }
const std::string not_modified_answer = "304 0";

// An update run against nginx or virelan-update-server, in a configuration
// directory of its own.
class KeptListTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "nginx")
      server_.reset(new nginx_list_server);
    else
      server_.reset(new dev_list_server);
    std::string why;
    if (!server_->start(&why)) VIRELAN_MISSING_PEER(why);
  }

  void serve(const std::string &name, const std::string &content) {
    server_->publish(std::string(root_path + 1) + "/" + name, content);
  }
  // Serves the list; its compressed bytes.
  std::string serve_list(const std::string &text) {
    const std::string bytes = compress_text(text, true);
    serve(list_name, bytes);
    return bytes;
  }
  // A run; its log in last_log_.
  int run() {
    local_update_run update(server_->port(), executables_, list_name);
    log_capture log;
    const int result = update.run();
    last_log_ = log.text();
    return result;
  }
  std::string local(const std::string &name) const { return executables_ + "/" + name; }
  // What a first start finds: no build, no manifest; the kept copy stays.
  void forget_installation(const std::vector<std::string> &files) {
    for (const std::string &f : files) ::unlink(local(f).c_str());
    ::unlink(local(manifest_file_name).c_str());
  }

  std::unique_ptr<list_server> server_;
  temp_dir config_;
  const std::string executables_ = config_ / "executables";
  std::string last_log_;
};

// A first run fetches the list and keeps it; the next asks on its validators,
// gets a 304 of no body and decides from the kept copy exactly as from the
// fetched list; a list changed on the server comes whole and is kept instead.
TEST_P(KeptListTest, AnUnchangedListCostsA304AndDecidesAsTheFetchedOne) {
  const std::string v1 = repeated("build 1\n", 3000), tools = repeated("tools 1\n", 500);
  serve("client-1", v1);
  serve("tools", tools);
  const std::string first_list = serve_list(list_line("client-1", v1) + list_line("tools", tools));

  ASSERT_EQ(run(), 1);
  const std::vector<manifest_row> installed = manifest_rows(local(manifest_file_name));
  ASSERT_FALSE(installed.empty());
  std::map<std::string, std::string> installed_files;
  for (const manifest_row &row : installed) installed_files[row.name] = read_file(local(row.name));
  EXPECT_EQ(read_file(local(kept_list_file)), first_list);
  kept_list_record record;
  ASSERT_EQ(load_kept_list_record(local(kept_record_file).c_str(), &record), 1);
  EXPECT_EQ(record.source, "http://127.0.0.1:" + std::to_string(server_->port()) + root_path + "/");
  EXPECT_EQ(record.sha256, update_lists::sha256_hex(first_list));
  EXPECT_FALSE(record.etag.empty());
  EXPECT_EQ(last_log_.find(not_modified_line), std::string::npos) << last_log_;
  EXPECT_EQ(server_->answers(list_path), std::vector<std::string>{whole(first_list)});

  // Unchanged: the same decisions from the kept copy.
  forget_installation({"client-1", "tools"});
  ASSERT_EQ(run(), 1);
  EXPECT_NE(last_log_.find(not_modified_line), std::string::npos) << last_log_;
  EXPECT_EQ(server_->answers(list_path),
            (std::vector<std::string>{whole(first_list), not_modified_answer}));
  EXPECT_EQ(manifest_rows(local(manifest_file_name)), installed);
  for (const auto &file : installed_files) EXPECT_EQ(read_file(local(file.first)), file.second);
  EXPECT_EQ(read_file(local(kept_list_file)), first_list);

  // Changed: fetched whole and kept.
  const std::string v2 = repeated("build 2 of the client\n", 3000);
  serve("client-2", v2);
  const std::string second_list = serve_list(list_line("client-2", v2) + list_line("tools", tools));
  ASSERT_EQ(run(), 1);
  EXPECT_EQ(last_log_.find(not_modified_line), std::string::npos) << last_log_;
  EXPECT_EQ(server_->answers(list_path),
            (std::vector<std::string>{whole(first_list), not_modified_answer, whole(second_list)}));
  EXPECT_EQ(read_file(local("client-2")), v2);
  EXPECT_EQ(read_file(local(kept_list_file)), second_list);
  ASSERT_EQ(load_kept_list_record(local(kept_record_file).c_str(), &record), 1);
  EXPECT_EQ(record.sha256, update_lists::sha256_hex(second_list));
  for (const char *temporary : {kept_list_temporary, kept_record_temporary})
    EXPECT_FALSE(path_exists(local(temporary))) << temporary;
}

INSTANTIATE_TEST_SUITE_P(Servers, KeptListTest, ::testing::Values("nginx", "dev_server"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

// A kept copy that is not exactly what was kept, or not this source's, is
// never used: the list is fetched whole (after the 304 when the record still
// asked) and the run installs what the server lists.
TEST_F(UpdateRunTest, AKeptCopyThatDoesNotHoldIsNeverUsed) {
  const std::string content = repeated("build 3\n", 2000);
  const std::string other = repeated("build X\n", 2000);
  serve("client-3", content);
  const std::string list_text = list_line("client-3", content);
  serve_list(list_text);
  const std::string served = read_file(nginx_.root() + root_path + "/" + list_name);
  const std::string mirror_path = std::string("/mirror/") + list_name;
  nginx_.publish("mirror/" + std::string(list_name), served);
  nginx_.publish("mirror/client-3", content);
  const std::string mirror = "http://127.0.0.1:" + std::to_string(port_) + "/mirror/";

  auto edit_record = [](const std::string &path, const std::string &field,
                        const std::string &value) {
    kept_list_record record;
    ASSERT_EQ(load_kept_list_record(path.c_str(), &record), 1);
    if (field == "source") record.source = value;
    ASSERT_EQ(save_kept_list_record(path.c_str(), (path + ".x").c_str(), record), 1);
  };
  const struct {
    const char *name;
    std::function<void(const std::string &executables)> damage;
    const char *sources;  // the second run's; null: the build's
    std::vector<std::string> second_answers;
  } cases[] = {
      {"a byte flipped",
       [&](const std::string &d) {
         std::string bytes = read_file(d + "/" + kept_list_file);
         bytes[bytes.size() / 2] ^= 0x01;
         write_file(d + "/" + kept_list_file, bytes);
       },
       nullptr,
       {not_modified_answer, whole(served)}},
      {"truncated",
       [&](const std::string &d) {
         write_file(d + "/" + kept_list_file, served.substr(0, served.size() - 9));
       },
       nullptr,
       {not_modified_answer, whole(served)}},
      {"another well-formed list in its place",
       [&](const std::string &d) {
         write_file(d + "/" + kept_list_file, compress_text(list_line("client-3", other), true));
       },
       nullptr,
       {not_modified_answer, whole(served)}},
      {"missing",
       [&](const std::string &d) { ::unlink((d + "/" + kept_list_file).c_str()); },
       nullptr,
       {whole(served)}},
      {"its record missing",
       [&](const std::string &d) { ::unlink((d + "/" + kept_record_file).c_str()); },
       nullptr,
       {whole(served)}},
      {"its record malformed",
       [&](const std::string &d) {
         write_file(d + "/" + kept_record_file, "source http://127.0.0.1/\netag \"x\"\n");
       },
       nullptr,
       {whole(served)}},
      {"its record naming another source",
       [&](const std::string &d) {
         edit_record(d + "/" + kept_record_file, "source", "http://127.0.0.1:1/elsewhere/");
       },
       nullptr,
       {whole(served)}},
      {"kept from this server's other folder", [](const std::string &) {}, nullptr, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bool from_mirror = c.second_answers.empty();
    temp_dir config;
    const std::string executables = config / "executables";
    window_double window;
    ASSERT_EQ(run_in(config, window), 1);
    ASSERT_TRUE(path_exists(executables + "/" + kept_record_file));
    const size_t before = answers_for(nginx_.access_log(), list_path).size();
    const size_t mirror_before = answers_for(nginx_.access_log(), mirror_path).size();
    c.damage(executables);
    ::unlink((executables + "/client-3").c_str());
    ::unlink((executables + "/" + manifest_file_name).c_str());

    local_update_run update(port_, executables, list_name);
    if (from_mirror) update.settings.sources = mirror.c_str();
    log_capture log;
    EXPECT_EQ(update.run(), 1);

    const std::string text = log.text();
    EXPECT_EQ(text.find(not_modified_line), std::string::npos) << text;
    EXPECT_EQ(read_file(executables + "/client-3"), content);
    EXPECT_EQ(manifest_rows(update.manifest()),
              (std::vector<manifest_row>{row_for("client-3", content)}));
    // The copy is the server's list again, recorded for the source that gave it.
    EXPECT_EQ(read_file(executables + "/" + kept_list_file), served);
    kept_list_record record;
    ASSERT_EQ(load_kept_list_record((executables + "/" + kept_record_file).c_str(), &record), 1);
    EXPECT_EQ(record.sha256, update_lists::sha256_hex(served));
    const std::vector<std::string> answers = answers_for(nginx_.access_log(), list_path);
    const std::vector<std::string> mirror_answers = answers_for(nginx_.access_log(), mirror_path);
    if (from_mirror) {
      // Validators belong to the source that gave them: the mirror is asked
      // unconditionally though it serves the same bytes.
      EXPECT_EQ(answers.size(), before);
      EXPECT_EQ(
          std::vector<std::string>(mirror_answers.begin() + mirror_before, mirror_answers.end()),
          std::vector<std::string>{whole(served)});
      EXPECT_EQ(record.source, mirror);
    } else {
      EXPECT_EQ(std::vector<std::string>(answers.begin() + before, answers.end()),
                c.second_answers);
    }
  }
}

// A 304 counts only as the answer to a condition that was asked: without a
// kept copy the run asks unconditionally and a 304 fails the list as any
// answer without it does; with a copy kept from this server it is used.
TEST(NotModifiedAnswerTest, A304IsTheKeptCopyOnlyWhenAConditionWasAsked) {
  loopback_peers::crafted_server crafted;
  std::string why;
  const std::string answer = "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n";
  temp_dir raw_dir;
  write_file(raw_dir / "304", answer);
  if (!crafted.start({"--mode", "raw", "--raw", raw_dir / "304"}, &why)) VIRELAN_MISSING_PEER(why);
  const std::string list_bytes = compress_text("", true);
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "a copy kept from this server" : "no copy kept");
    temp_dir config;
    const std::string executables = config / "executables";
    loopback_peers::make_directories(executables);
    if (kept) {
      write_file(executables + "/" + kept_list_file, list_bytes);
      kept_list_record record;
      record.source = "http://127.0.0.1:" + std::to_string(crafted.port()) + root_path + "/";
      record.sha256 = update_lists::sha256_hex(list_bytes);
      record.etag = "\"v1\"";
      ASSERT_EQ(save_kept_list_record((executables + "/" + kept_record_file).c_str(),
                                      (executables + "/" + kept_record_temporary).c_str(), record),
                1);
    }
    local_update_run update(crafted.port(), executables, list_name);
    log_capture log;
    EXPECT_EQ(update.run(), kept ? update_run_done : update_run_abandoned);
    const std::string text = log.text();
    EXPECT_EQ(text.find(not_modified_line) != std::string::npos, kept) << text;
    EXPECT_EQ(text.find("Error fetching update file") != std::string::npos, !kept) << text;
    // A refused answer is tried once: it is no failure of the network.
    EXPECT_EQ(text.find("Retrying download"), std::string::npos) << text;
    EXPECT_EQ(path_exists(executables + "/" + kept_list_file), kept);
  }
  const std::string log = crafted.log();
  EXPECT_EQ(occurrences(log, "if-none-match \"v1\"\n"), 1u) << log;
}

// Sources that a build got wrong end the run before any request, with the
// reason, and leave everything as it was.
TEST_F(UpdateRunTest, MalformedSourcesEndTheRunBeforeAnyRequest) {
  put_local("client-1.2", "old\n");
  save_manifest(manifest_, {row_for("client-1.2", "old\n")});
  const std::string manifest_before = read_file(manifest_);
  serve_list(list_line("client-1.3", "new\n"));
  serve("client-1.3", "new\n");
  const std::string sources =
      "http://127.0.0.1:" + std::to_string(port_) + "/downloads/torvane_v3/;ftp://mirror/";
  local_update_run update(port_, executables_, list_name);
  update.settings.sources = sources.c_str();
  log_capture log;

  EXPECT_EQ(update.run(), 0);

  EXPECT_NE(log.text().find("This launcher's update sources are malformed ('ftp://mirror/': it "
                            "does not start with http:// or https://), aborting update.\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read_file(manifest_), manifest_before);
  EXPECT_FALSE(path_exists(executables_ + "/client-1.3"));
}

TEST_F(UpdateRunTest, EmptyListSavesNothing) {
  serve_list("# nothing published yet\n");
  log_capture log;

  EXPECT_EQ(run(), 1);

  EXPECT_NE(log.text().find("Everything appears to be up to date already.\n"), std::string::npos)
      << log.text();
  EXPECT_FALSE(path_exists(manifest_));
  EXPECT_TRUE(window_.percents.empty());
}

// The run itself never ends the process: it reports, tells the caller once
// and gives update_run_fatal, and the launcher ends with status 1.
TEST_F(UpdateRunTest, ManifestThatCannotBeSavedIsAFatalResult) {
  serve("client-1.2", a2);
  serve_list(list_line("client-1.2", a2));
  // A directory where the manifest file belongs: nothing can replace it.
  loopback_peers::make_directories(manifest_);
  log_capture log;

  EXPECT_EQ(run(), update_run_fatal);

  EXPECT_EQ(window_.fatal_calls, 1);
  EXPECT_EQ(log.text().find("Error - unable to save manifest file.  Bailing out.\n"),
            log.text().rfind("Error - unable to save manifest file.  Bailing out.\n"))
      << log.text();
  EXPECT_NE(log.text().find("Error - unable to save manifest file.  Bailing out.\n"),
            std::string::npos)
      << log.text();
}

// The figures the launcher shows beside the bar: bytes of the whole pass, in
// order, ending at the listed total, and one download number per file.
TEST_F(UpdateRunTest, ProgressCarriesTheBytesOfThePass) {
  serve("client-1.2", a2);
  serve("client-1.2beta", a1);
  serve_list(list_line("client-1.2beta", a1) + list_line("client-1.2", a2));
  beta_setting = 1;

  EXPECT_EQ(run(), update_run_done);

  const std::vector<update_progress> &r = window_.reports;
  ASSERT_FALSE(r.empty());
  const long long total = static_cast<long long>(a1.size() + a2.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].total, total);
    EXPECT_LE(r[i].received, total);
    if (i > 0) {
      EXPECT_GE(r[i].received, r[i - 1].received);
      EXPECT_GE(r[i].download, r[i - 1].download);
    }
  }
  EXPECT_EQ(r.back().received, total);
  // The second file's first report starts a new download.
  EXPECT_EQ(r.back().download - r.front().download, 1);
}

// --- The update pass on its own ----------------------------------------------

// The clock of the periodic save; the progress callbacks move it.
std::time_t test_now = 1000000;
std::time_t test_clock() { return test_now; }

struct pass_observer {
  std::string manifest_path;
  int long_download_size = -1;  // the size whose progress moves the clock
  int clock_step = 0;
  std::vector<std::string> messages;
  std::vector<std::string> manifest_seen;  // the manifest file at each long-download report

  static void on_bytes(void *user, long long, long long total) {
    auto *o = static_cast<pass_observer *>(user);
    if (total != o->long_download_size) return;
    o->manifest_seen.push_back(read_file(o->manifest_path));
    test_now += o->clock_step;
  }
  static void on_message(void *user, const char *text) {
    static_cast<pass_observer *>(user)->messages.push_back(text);
  }
  size_t count(const std::string &message) const {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
  }
};

// One update pass: an updater with a configuration directory of its own,
// pointed at the server on `port`, reading the test's clock and reporting to
// an observer; the entries it is given belong to it.
struct update_pass {
  explicit update_pass(int port) {
    test_now = 1000000;
    observer.manifest_path = manifest;
    updater.port = port;
    updater.clock = test_clock;
    updater.user_data = &observer;
    updater.byte_progress_callback = pass_observer::on_bytes;
    updater.message_callback = pass_observer::on_message;
    updater.verbose = 1;
    EXPECT_EQ(updater.set_destination_path(executables.c_str()), 1);
    EXPECT_EQ(updater.set_temp_file((executables + "/download.tmp").c_str()), 1);
    EXPECT_EQ(updater.load_manifest(manifest.c_str()), 0);  // no manifest yet
  }
  ~update_pass() {
    for (int i = 0; i < entries.count; ++i) delete static_cast<ketu_file_entry *>(entries.slots[i]);
  }

  void add_entry(const std::string &name, const std::string &content, int listed_size = -1) {
    entries.append(
        ketu_file_entry::create(name.c_str(), digest_of(content).c_str(),
                                listed_size >= 0 ? listed_size : static_cast<int>(content.size())));
  }
  int update() { return updater.update_files("127.0.0.1", root_path, entries); }

  temp_dir config;
  const std::string executables = config / "executables";
  const std::string manifest = executables + "/update_manifest.lst";
  pass_observer observer;
  ketu_file_updater updater;
  vorn_pointer_array entries;
};

class UpdatePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!nginx_.start(&why)) VIRELAN_MISSING_PEER(why);
  }
  void serve(const std::string &name, const std::string &content) {
    nginx_.publish(std::string(root_path + 1) + "/" + name, content);
  }

  nginx_server nginx_;
  // A file that arrives at once, and one that comes in many blocks: no read
  // takes more than a block, so B arrives in at least 17.
  const std::string a_ = "small file A\n";
  const std::string b_ =
      repeated("the long download B\n", 16 * vorn_http_downloader::block_size / 20 + 1);
};

// B takes long enough (by the test's clock) that the manifest, changed by A,
// is saved while B is still arriving.
TEST_F(UpdatePassTest, ChangedManifestIsSavedDuringALongDownloadAndAtTheEnd) {
  serve("client-a", a_);
  serve("client-b", b_);
  const struct {
    const char *name;
    bool b_in_the_way;
    bool saved_at_end;
    std::vector<std::string> manifest;
  } cases[] = {
      {"B installed", false, true, {"client-b", "client-a"}},
      // B arrives but cannot take its place (a directory is in the way):
      // nothing changed after the save during B.
      {"B fails", true, false, {"client-a"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    update_pass pass(nginx_.port());
    pass.observer.long_download_size = static_cast<int>(b_.size());
    // Five seconds per report: the third report of B is the first one 11
    // seconds after A's (B comes in at least 17 blocks).
    pass.observer.clock_step = 5;
    pass.add_entry("client-a", a_);
    pass.add_entry("client-b", b_);
    if (c.b_in_the_way) loopback_peers::make_directories(pass.executables + "/client-b/inside");

    EXPECT_EQ(pass.update(), 0);

    const pass_observer &o = pass.observer;
    EXPECT_EQ(o.count("Saving file manifest."), 1u);
    EXPECT_EQ(o.count("Saving file manifest due to completion."), c.saved_at_end ? 1u : 0u);
    // What B's reports found on disk before each moved the clock: no
    // manifest up to the third, A's from the fourth to the last.
    ASSERT_GE(o.manifest_seen.size(), 15u);
    EXPECT_EQ(o.manifest_seen[2], "");
    EXPECT_NE(o.manifest_seen[3].find(" client-a\n"), std::string::npos);
    EXPECT_EQ(o.manifest_seen.back(), o.manifest_seen[3]);
    EXPECT_EQ(o.manifest_seen.back().find("client-b"), std::string::npos);
    std::vector<std::string> names;
    for (const auto &r : manifest_rows(pass.manifest)) names.push_back(r.name);
    EXPECT_EQ(names, c.manifest);
  }
}

// A build that changed since it was installed (same size, another digest)
// needs an update, and verbose mode reports it with the digest the list gives
// and the one the manifest holds.
TEST_F(UpdatePassTest, AChangedBuildIsReportedWithBothDigests) {
  const std::string old_build = "the old build\n", new_build = "the new build\n";
  serve("client", old_build);
  update_pass pass(nginx_.port());
  pass.add_entry("client", old_build);
  ASSERT_EQ(pass.update(), 0);
  std::unique_ptr<ketu_file_entry> listed(ketu_file_entry::create(
      "client", digest_of(new_build).c_str(), static_cast<int>(new_build.size())));
  pass.observer.messages.clear();
  EXPECT_EQ(pass.updater.needs_update(listed.get()), 1);
  char expected[200], previous[200];
  std::snprintf(expected, sizeof expected, "Expected %8d, %s", static_cast<int>(new_build.size()),
                digest_of(new_build).c_str());
  std::snprintf(previous, sizeof previous, "Previous %8d, %s - file 'client'",
                static_cast<int>(old_build.size()), digest_of(old_build).c_str());
  EXPECT_EQ(pass.observer.count(expected), 1u) << testing::PrintToString(pass.observer.messages);
  EXPECT_EQ(pass.observer.count(previous), 1u) << testing::PrintToString(pass.observer.messages);
}

TEST_F(UpdatePassTest, UnsavableManifestAtThePeriodicSaveStopsThePass) {
  serve("client-a", a_);
  serve("client-b", b_);
  update_pass pass(nginx_.port());
  loopback_peers::make_directories(pass.manifest);
  pass.observer.long_download_size = static_cast<int>(b_.size());
  pass.observer.clock_step = 4;
  pass.add_entry("client-a", a_);
  pass.add_entry("client-b", b_);
  log_capture log;

  EXPECT_EQ(pass.update(), 6);
  EXPECT_EQ(pass.updater.bailed_out, 1);

  EXPECT_NE(log.text().find("Error in ketu_file_manifest::save_file() - unable to save file '" +
                            pass.manifest + "'."),
            std::string::npos)
      << log.text();
  // The pass stopped inside B's download: B never took its name, and the
  // bail-out was reported once.
  EXPECT_TRUE(read_file(pass.executables + "/client-a") == a_);
  EXPECT_FALSE(path_exists(pass.executables + "/client-b"));
  EXPECT_EQ(pass.observer.count("Error - unable to save manifest file.  Bailing out."), 1u);
}

TEST_F(UpdatePassTest, UnsafeNamesAreNeverWritten) {
  const std::string evil = "#!/bin/sh\necho owned\n";
  // Where a careless client would find these names: nginx resolves the "..".
  nginx_.publish("downloads/evil", evil);
  nginx_.publish("downloads/x", evil);
  serve("..\\x", evil);
  serve("good", "good\n");
  update_pass pass(nginx_.port());
  serve("back\\slash", evil);
  const char *unsafe[] = {"../evil", "a/../../x", "/", "..\\x", "//", "back\\slash"};
  for (const char *name : unsafe) pass.add_entry(name, evil);
  pass.add_entry("good", "good\n");

  EXPECT_EQ(pass.update(), 0);

  for (const char *name : unsafe) {
    EXPECT_EQ(pass.observer.count(std::string("Unable to update file '") + name +
                                  "' - unsafe file name."),
              1u)
        << name;
  }
  EXPECT_EQ(pass.updater.other_failures, 6);
  EXPECT_EQ(pass.updater.files_updated, 1);
  EXPECT_EQ(tree_of(pass.config.path()),
            (std::set<std::string>{"executables", "executables/good",
                                   "executables/update_manifest.lst"}));
  EXPECT_EQ(manifest_rows(pass.manifest), std::vector<manifest_row>{row_for("good", "good\n")});
}

// A link among a name's directories inside the executables directory (planted,
// or left by another program) would take the download, and the boot after it,
// outside. The name is refused; a sound name beside it still arrives.
TEST_F(UpdatePassTest, LinkInANamesDirectoriesIsNeverWrittenThrough) {
  update_pass pass(nginx_.port());
  temp_dir outside;
  write_file(outside / "file", "not a directory\n");
  ASSERT_EQ(symlink(outside.path().c_str(), (pass.executables + "/linked").c_str()), 0);
  ASSERT_EQ(symlink((outside / "file").c_str(), (pass.executables + "/file-link").c_str()), 0);
  const char *refused[] = {"linked/client-6", "linked/deeper/client-6", "file-link/client-6"};
  for (const char *name : refused) {
    serve(name, a_);
    pass.add_entry(name, a_);
  }
  serve("sub/good", "good\n");
  pass.add_entry("sub/good", "good\n");

  EXPECT_EQ(pass.update(), 0);

  for (const char *name : refused)
    EXPECT_EQ(pass.observer.count(std::string("Unable to update file '") + name +
                                  "' - a directory of its name is a link."),
              1u)
        << name;
  EXPECT_EQ(pass.updater.other_failures, 3);
  EXPECT_EQ(tree_of(outside.path()), std::set<std::string>{"file"});
  EXPECT_EQ(read_file(pass.executables + "/sub/good"), "good\n");
  EXPECT_EQ(manifest_rows(pass.manifest), std::vector<manifest_row>{row_for("sub/good", "good\n")});
}

// The updater's own run (the launcher chooses its files itself, but tools may
// use this one): every listed file that differs from the manifest is fetched
// except those the exclude list names, which are counted as skipped; a second
// run finds everything up to date.
TEST_F(UpdatePassTest, TheGenericRunFetchesWhatChangedExceptTheExcludedNames) {
  serve("client-a", a_);
  serve("client-c", "client C\n");
  serve("kept-local.cfg", "the server's settings\n");
  nginx_.publish(std::string(root_path + 1) + "/" + list_name,
                 compress_text(list_line("client-a", a_) + list_line("client-c", "client C\n") +
                                   list_line("kept-local.cfg", "the server's settings\n"),
                               true));
  update_pass pass(nginx_.port());
  write_file(pass.executables + "/kept-local.cfg", "the player's own settings\n");
  write_file(pass.config / "exclude.lst", "# files the player keeps\n\n  kept-local.cfg\n");
  ASSERT_EQ(pass.updater.load_exclude_manifest((pass.config / "exclude.lst").c_str()), 1);
  EXPECT_EQ(pass.updater.load_exclude_manifest((pass.config / "missing.lst").c_str()), 0);

  EXPECT_EQ(pass.updater.run("127.0.0.1", root_path, list_name), 0);

  EXPECT_EQ(read_file(pass.executables + "/client-a"), a_);
  EXPECT_EQ(read_file(pass.executables + "/client-c"), "client C\n");
  EXPECT_EQ(read_file(pass.executables + "/kept-local.cfg"), "the player's own settings\n");
  EXPECT_EQ(pass.updater.files_skipped, 1);
  EXPECT_EQ(pass.observer.count("Skipping file 'kept-local.cfg'."), 1u);
  EXPECT_EQ(pass.observer.count("2 files to update."), 1u);

  ketu_file_updater again;
  again.port = nginx_.port();
  again.message_callback = pass_observer::on_message;
  again.user_data = &pass.observer;
  again.verbose = 1;
  ASSERT_EQ(again.set_destination_path(pass.executables.c_str()), 1);
  ASSERT_EQ(again.set_temp_file((pass.executables + "/download.tmp").c_str()), 1);
  ASSERT_EQ(again.load_manifest(pass.manifest.c_str()), 1);
  ASSERT_EQ(again.load_exclude_manifest((pass.config / "exclude.lst").c_str()), 1);
  EXPECT_EQ(again.run("127.0.0.1", root_path, list_name), 0);
  EXPECT_EQ(pass.observer.count("Everything appears to be up to date already."), 1u);
}

// A link planted at the download area: the download is never written through
// it, and the file it points to stays as it was.
TEST_F(UpdatePassTest, ALinkAtTheDownloadAreaIsNeverWrittenThrough) {
  update_pass pass(nginx_.port());
  temp_dir outside;
  write_file(outside / "victim", "someone else's file\n");
  const std::string download = pass.executables + "/download.tmp";
  ASSERT_EQ(unlink(download.c_str()), 0);
  ASSERT_EQ(symlink((outside / "victim").c_str(), download.c_str()), 0);
  serve("client-7", b_);
  pass.add_entry("client-7", b_);

  pass.update();

  EXPECT_EQ(read_file(outside / "victim"), "someone else's file\n");
  EXPECT_EQ(tree_of(outside.path()), std::set<std::string>{"victim"});
}

// The request path is escaped where HTTP needs it, so names with blanks and
// bytes outside ASCII reach the file they name. ("%", "?" and "#" are sent
// as they are; virelan-make-list must not publish them, see make_list_test.)
TEST_F(UpdatePassTest, NamesWithBlanksAndOtherBytesAreFetched) {
  // (A backslash is refused: see UnsafeNamesAreNeverWritten.)
  const char *names[] = {"my client 2", "caf\xc3\xa9", "a+b", "tab\there"};
  update_pass pass(nginx_.port());
  for (const char *name : names) {
    serve(name, std::string("content of ") + name + "\n");
    pass.add_entry(name, std::string("content of ") + name + "\n");
  }
  log_capture log;

  EXPECT_EQ(pass.update(), 0);

  for (const char *name : names) {
    EXPECT_EQ(read_file(pass.executables + "/" + name), std::string("content of ") + name + "\n")
        << name;
  }
  EXPECT_EQ(pass.updater.files_updated, 4) << log.text();
}

}  // namespace
