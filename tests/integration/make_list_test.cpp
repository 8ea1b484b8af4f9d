// virelan-make-list run as a program on temporary trees; its lists are read
// back with gzip and checked against sha256sum.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "integration/loopback_peers.h"
#include "integration/minisign_peer.h"

namespace {

using loopback_peers::make_directories;
using loopback_peers::program_result;
using loopback_peers::run_program;
using testing_support::file_mode;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const std::string tool = std::string(VIRELAN_BIN_DIR) + "/virelan-make-list";
const char default_list[] = "manifest_linux32_executables.txt.gz";

program_result make_list(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_program(argv);
}

// The text of a gzip file, read by gzip itself; fails the test when gzip
// finds it damaged.
std::string gunzip(const std::string &path) {
  const program_result r = run_program({"gzip", "-dc", path});
  EXPECT_EQ(r.status, 0) << "gzip -dc " << path << ": " << r.err;
  return r.out;
}

// The line the list must hold for `name` below `root`.
std::string expected_line(const std::string &root, const std::string &name) {
  const program_result sum = run_program({"sha256sum", "-b", root + "/" + name});
  EXPECT_EQ(sum.status, 0) << sum.err;
  struct stat st;
  EXPECT_EQ(stat((root + "/" + name).c_str(), &st), 0);
  return sum.out.substr(0, 64) + " " + std::to_string(st.st_size) + " " + name + "\n";
}

// The list of `names` below `root`, ordered by descending byte-wise name.
std::string expected_list(const std::string &root, std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return std::strcmp(a.c_str(), b.c_str()) > 0;
  });
  std::string text;
  for (const std::string &name : names) text += expected_line(root, name);
  return text;
}

std::vector<std::string> entries_of(const std::string &directory) {
  std::vector<std::string> names;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent *e = readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void write_tree(const std::string &root, const std::vector<std::string> &names) {
  make_directories(root);
  for (const std::string &name : names) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) make_directories(root + "/" + name.substr(0, slash));
    write_file(root + "/" + name, "the bytes of " + name + "\n" + std::string(name.size(), 'z'));
  }
}

TEST(MakeListTest, ListsEveryFileByDescendingNameWithItsDigest) {
  temp_dir dir;
  const std::string root = dir / "publish";
  const std::vector<std::string> names = {
      "client-1.0", "client-1.1", "client-1.1beta", "data/levels/one.pak", "data/z",
      "Zeta",       "a b",        ".hidden",        "client-1.10",         "data-2/file",
  };
  write_tree(root, names);
  write_file(root + "/empty", "");
  make_directories(root + "/empty-directory");
  // A leftover of an interrupted run of the tool, and links.
  write_file(root + "/.virelan-make-list.Ab12Cd", "half a list");
  ASSERT_EQ(symlink("client-1.1", (root + "/latest").c_str()), 0);
  ASSERT_EQ(symlink("data", (root + "/linked-directory").c_str()), 0);
  std::vector<std::string> listed = names;
  listed.push_back("empty");
  listed.push_back("latest");
  const std::string expected = expected_list(root, listed);
  const std::vector<std::string> before = entries_of(root);

  // The second run finds the first one's list in the tree.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    const program_result r = make_list({root});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(gunzip(root + "/" + default_list), expected);
    EXPECT_EQ(file_mode(root + "/" + default_list), 0644);
    std::vector<std::string> after = before;
    after.push_back(default_list);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(entries_of(root), after) << "a temporary file was left behind";
  }
}

TEST(MakeListTest, ListWrittenElsewhereHoldsTheSameLines) {
  temp_dir dir;
  const std::string root = dir / "publish";
  write_tree(root, {"client-2", "sub/client-1"});
  const std::string expected = expected_list(root, {"client-2", "sub/client-1"});
  const struct {
    const char *name;
    std::vector<std::string> arguments;
    std::string list;
  } cases[] = {
      {"--out FILE", {root, "--out", dir / "elsewhere.gz"}, dir / "elsewhere.gz"},
      {"--out=FILE before DIR", {"--out=" + (dir / "other.gz"), root}, dir / "other.gz"},
      {"inside a subdirectory",
       {root + "/", "--out", root + "/sub/list.gz"},
       root + "/sub/list.gz"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: the second run must not list a list inside the tree either.
    for (int run = 0; run < 2; ++run) {
      const program_result r = make_list(c.arguments);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(gunzip(c.list), expected);
    }
  }
  EXPECT_FALSE(path_exists(root + "/" + default_list));
}

TEST(MakeListTest, EmptyDirectoryGivesAnEmptyList) {
  temp_dir dir;
  const program_result r = make_list({dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_program({"gzip", "-t", dir / default_list}).status, 0);
  EXPECT_EQ(gunzip(dir / default_list), "");
}

// A name the launcher would refuse or could not read back: the run fails,
// names the file, and the list already published stays as it was.
TEST(MakeListTest, UnusableNamesAreRefusedAndTheOldListStays) {
  // A backslash is a separator to the launcher's directory maker only; a name
  // of 948 characters (in directories the file system takes) leaves no room
  // in a manifest line beside its digest, one of 947 does.
  std::string longest;
  while (longest.size() < 947) longest += longest.size() % 101 == 100 ? '/' : 'n';
  const std::string names[] = {"line\nfeed",    "carriage\rreturn", " leading blank",
                               "\tleading tab", "back\\slash",      longest + "x"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    temp_dir dir;
    write_tree(dir.path(), {"client-1", name});
    write_file(dir / default_list, "the old list");
    const std::vector<std::string> before = entries_of(dir.path());

    const program_result r = make_list({dir.path()});

    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'" + name + "'"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / default_list), "the old list");
    EXPECT_EQ(entries_of(dir.path()), before) << "a temporary file was left behind";
  }
  temp_dir dir;
  write_tree(dir.path(), {"client-1", longest});
  EXPECT_EQ(make_list({dir.path()}).status, 0) << "the longest name that fits is refused";
}

// The launcher sends "%", "?" and "#" of a name unescaped, so a server reads
// them as an escape, a query or a fragment and answers for another file
// (nginx answers "what?" with the file "what", "100%" with 400).
TEST(MakeListTest, NamesTheLauncherCannotRequestAreRefused) {
  const char *names[] = {"what?", "100%", "client#2"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    temp_dir dir;
    write_tree(dir.path(), {"client-1", name});
    write_file(dir / default_list, "the old list");

    const program_result r = make_list({dir.path()});

    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("'") + name + "'"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(dir / default_list) == "the old list") << "the list was replaced";
  }
}

TEST(MakeListTest, FileLargerThanTheSizeFieldIsRefused) {
  temp_dir dir;
  write_tree(dir.path(), {"client-1"});
  write_file(dir / default_list, "the old list");
  // Sparse: 2 GiB on paper, nothing on disk.
  write_file(dir / "huge", "");
  ASSERT_EQ(truncate((dir / "huge").c_str(), 2147483648LL), 0);

  const program_result r = make_list({dir.path()});

  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'huge'"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir / default_list), "the old list");
}

// --mirror: "#mirror" lines open the list, each URL as the launcher reads
// it; gzip and a launcher's list parser see comments before the files. A URL
// the launcher would refuse leaves the published list alone.
TEST(MakeListTest, MirrorsOpenTheListAndABadOneIsRefused) {
  temp_dir dir;
  write_tree(dir.path(), {"client-1"});
  const std::string files = expected_list(dir.path(), {"client-1"});
  const program_result r = make_list(
      {dir.path(), "--mirror", "https://m1.example/game", "--mirror=http://[::1]:8080/g/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(gunzip(dir / default_list),
            "#mirror https://m1.example/game/\n#mirror http://[::1]:8080/g/\n" + files);
  // Unsigned: published, with a warning that a launcher will not use them.
  EXPECT_NE(r.err.find("mirror lines only from a signed list"), std::string::npos) << r.err;

  const std::string published = read_file(dir / default_list);
  std::vector<std::string> too_many = {dir.path()};
  for (int i = 0; i < 9; ++i) {
    too_many.push_back("--mirror");
    too_many.push_back("http://m" + std::to_string(i) + ".example/");
  }
  const struct {
    const char *name;
    std::vector<std::string> arguments;
    const char *told;
  } refused[] = {
      {"another scheme", {dir.path(), "--mirror", "ftp://m.example/"}, "mirror 'ftp://m.example/'"},
      {"a query", {dir.path(), "--mirror", "http://m.example/g/?a=1"}, "refused"},
      {"more than the launcher takes", too_many, "more than 8 mirrors"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    const program_result bad = make_list(c.arguments);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(c.told), std::string::npos) << bad.err;
    EXPECT_EQ(read_file(dir / default_list), published);
  }
}

// nginx's ETag is the list's second and size: however fast lists follow each
// other, a new one never shows the validators of the one it replaced (three
// runs within a second, the same size each time).
TEST(MakeListTest, AListWrittenAgainNeverKeepsTheValidatorsOfTheOldOne) {
  temp_dir dir;
  write_tree(dir.path(), {"client-1"});
  std::vector<std::pair<long long, long long>> seen;  // (second, size)
  for (int run = 0; run < 3; ++run) {
    const program_result r = make_list({dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((dir / default_list).c_str(), &st), 0);
    const std::pair<long long, long long> validators = {st.st_mtime, st.st_size};
    EXPECT_EQ(std::count(seen.begin(), seen.end(), validators), 0) << "run " << run;
    seen.push_back(validators);
  }
}

TEST(MakeListTest, UsageErrorsExitWith2) {
  temp_dir dir;
  const struct {
    const char *name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"no arguments", {}},
      {"unknown option", {"-x", dir.path()}},
      {"two directories", {dir.path(), dir.path()}},
      {"--out without its file", {dir.path(), "--out"}},
      {"only --out", {"--out", dir / "list.gz"}},
      {"--mirror without its URL", {dir.path(), "--mirror"}},
      // A new signature leaves the list's bytes, and so its mirrors, alone.
      {"--mirror with --resign", {"--resign", dir.path(), "--mirror", "http://m.example/"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const program_result r = make_list(c.arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: virelan-make-list DIR [--out FILE]"), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(dir / default_list));
    EXPECT_FALSE(path_exists(dir / "list.gz"));
  }
  const program_result missing = make_list({dir / "no-such-directory"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no-such-directory"), std::string::npos) << missing.err;
  const program_result help = make_list({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: virelan-make-list"), std::string::npos);
}

}  // namespace

namespace {

// --sign: the signature minisign itself accepts, beside the list, never listed.
TEST(MakeListSigningTest, SignatureVerifiesWithMinisignAndIsNeverListed) {
  REQUIRE_MINISIGN();
  temp_dir keys, dir;
  const minisign_peer::key_pair key = minisign_peer::make_key_pair(keys.path(), "admin");
  const std::string root = dir / "www";
  write_tree(root, {"client-1.1", "bin/client-1.0"});
  for (int publish = 0; publish < 2; ++publish) {
    SCOPED_TRACE(publish == 0 ? "first publish" : "again, beside the first list and signature");
    const program_result r = make_list({root, "--sign", key.secret_path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("signed with key "), std::string::npos) << r.out;
    const std::string list = root + "/" + default_list;
    EXPECT_EQ(gunzip(list), expected_list(root, {"client-1.1", "bin/client-1.0"}));
    const program_result v = minisign_peer::verify(key.line, list, list + ".minisig");
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find(std::string("\tfile:") + default_list), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("Trusted comment: timestamp:"), std::string::npos) << v.out;
    EXPECT_EQ(file_mode(list + ".minisig"), 0644);
    // No temporary file is left behind.
    EXPECT_EQ(entries_of(root), (std::vector<std::string>{"bin", "client-1.1", default_list,
                                                          std::string(default_list) + ".minisig"}));
  }
}

// A password-protected key signs with its password, read from standard input
// when that is not a terminal.
TEST(MakeListSigningTest, ProtectedKeySignsWithItsPassword) {
  REQUIRE_MINISIGN();
  temp_dir keys, dir;
  const program_result made =
      run_program({"sh", "-c", "printf 'pw\\npw\\n' | \"$0\" -G -f -p \"$1\" -s \"$2\"",
                   minisign_peer::program(), keys / "locked.pub", keys / "locked.key"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string root = dir / "www";
  write_tree(root, {"client-1.0"});
  const std::string list = root + "/" + default_list;
  for (const char *password : {"wrong", "pw"}) {
    SCOPED_TRACE(password);
    const program_result r =
        run_program({"sh", "-c", "printf '%s\\n' \"$1\" | \"$0\" \"$2\" --sign \"$3\"", tool,
                     password, root, keys / "locked.key"});
    // minisign's keys need 1 GiB of scrypt memory in one piece, which a
    // 32-bit process may not find.
    if (sizeof(void *) == 4 && r.err.find("could not be decrypted") != std::string::npos)
      GTEST_SKIP() << "no 1 GiB for scrypt in this 32-bit process";
    if (std::string(password) == "wrong") {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
      EXPECT_FALSE(path_exists(list));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pub = read_file(keys / "locked.pub");
    const std::string line = pub.substr(pub.find('\n') + 1, 56);
    const program_result v = minisign_peer::verify(line, list, list + ".minisig");
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
}

// A key that cannot sign stops the tool before it writes anything: the old
// list and its signature stay as they were.
TEST(MakeListSigningTest, UnusableKeysAreRefusedBeforeAnythingIsWritten) {
  REQUIRE_MINISIGN();
  temp_dir keys, dir;
  const minisign_peer::key_pair key = minisign_peer::make_key_pair(keys.path(), "admin");
  const program_result locked =
      run_program({"sh", "-c", "printf 'pw\\npw\\n' | \"$0\" -G -f -p \"$1\" -s \"$2\"",
                   minisign_peer::program(), keys / "locked.pub", keys / "locked.key"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  const std::string root = dir / "www";
  write_tree(root, {"client-1.0"});
  ASSERT_EQ(make_list({root, "--sign", key.secret_path}).status, 0);
  const std::string list = root + "/" + default_list;
  const std::string old_list = read_file(list);
  const std::string old_signature = read_file(list + ".minisig");
  write_file(root + "/client-1.1", "a new build\n");
  write_file(dir / "inside.key", read_file(key.secret_path));
  const struct {
    const char *name;
    std::string key;
    std::string message;
  } cases[] = {
      {"password-protected key, no password given", keys / "locked.key",
       "no password for the secret key"},
      {"no such file", keys / "missing.key", "cannot read the secret key"},
      {"a public key file", key.public_path, "not a minisign secret key"},
      {"a key inside the published directory", root + "/../www/client-1.1", "is inside it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const program_result r = make_list({root, "--sign", c.key});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(list), old_list);
    EXPECT_EQ(read_file(list + ".minisig"), old_signature);
  }
}

// --resign: the list already published gets a new signature, with the time
// of now, which minisign accepts; the list's bytes stay, and nothing below
// the directory is listed again (a file added since stays unlisted).
TEST(MakeListSigningTest, ResignGivesTheSameListANewerSignature) {
  REQUIRE_MINISIGN();
  temp_dir keys, dir;
  const minisign_peer::key_pair key = minisign_peer::make_key_pair(keys.path(), "admin");
  const std::string root = dir / "www";
  write_tree(root, {"client-1.0"});
  const std::string list = root + "/" + default_list;
  const std::string elsewhere = dir / "out.gz";
  for (const std::string &out : {list, elsewhere}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(make_list({root, "--out", out}).status, 0);
    // An old signature, as a publisher's cron job finds it after some days.
    ASSERT_TRUE(minisign_peer::sign(
        key, out, out + ".minisig",
        {"-t", "timestamp:1600000000\tfile:" + out.substr(out.rfind('/') + 1) + "\thashed"}));
    const std::string bytes = read_file(out);
    write_file(root + "/client-1.1", "added after the list was made\n");
    const long long before = static_cast<long long>(std::time(nullptr));

    const program_result r = make_list({"--resign", root, "--out", out, "--sign", key.secret_path});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("signed " + out + " again with key "), std::string::npos) << r.out;
    EXPECT_EQ(read_file(out), bytes);
    const program_result v = minisign_peer::verify(key.line, out, out + ".minisig");
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    const std::string comment = "Trusted comment: timestamp:";
    const size_t at = v.out.find(comment);
    ASSERT_NE(at, std::string::npos) << v.out;
    const long long stamp = std::stoll(v.out.substr(at + comment.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, static_cast<long long>(std::time(nullptr)));
    EXPECT_NE(v.out.find("\tfile:" + out.substr(out.rfind('/') + 1) + "\thashed\n"),
              std::string::npos)
        << v.out;
    EXPECT_EQ(file_mode(out + ".minisig"), 0644);
    ::unlink((root + "/client-1.1").c_str());
  }
  // No temporary file is left behind.
  EXPECT_EQ(entries_of(root), (std::vector<std::string>{"client-1.0", default_list,
                                                        std::string(default_list) + ".minisig"}));
}

// --resign without a list to sign, or without a key, says so and writes
// nothing.
TEST(MakeListSigningTest, ResignWithoutAListOrAKeyIsRefused) {
  REQUIRE_MINISIGN();
  temp_dir keys, dir;
  const minisign_peer::key_pair key = minisign_peer::make_key_pair(keys.path(), "admin");
  const std::string root = dir / "www";
  write_tree(root, {"client-1.0"});
  make_directories(root + "/folder.gz");
  const std::string list = root + "/" + default_list;
  enum { before_listing = 1, after_listing = 2, always = 3 };
  const struct {
    const char *name;
    std::vector<std::string> arguments;
    std::string message;
    int when;
  } cases[] = {
      {"no list",
       {"--resign", root, "--sign", key.secret_path},
       "no list to sign again at '" + list + "': No such file or directory",
       before_listing},
      {"a folder in the list's place",
       {"--resign", root, "--out", root + "/folder.gz", "--sign", key.secret_path},
       "no list to sign again at '" + root + "/folder.gz': not a regular file",
       always},
      {"no key", {"--resign", root}, "--resign needs the secret key to sign with (--sign", always},
      {"no such key",
       {"--resign", root, "--sign", keys / "missing.key"},
       "cannot read the secret key",
       after_listing},
  };
  for (int listed = 0; listed < 2; ++listed) {
    for (const auto &c : cases) {
      if ((c.when & (listed == 0 ? before_listing : after_listing)) == 0) continue;
      SCOPED_TRACE(std::string(c.name) + (listed ? ", beside a list" : ""));
      const program_result r = make_list(c.arguments);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(path_exists(list + ".minisig"));
      EXPECT_EQ(path_exists(list), listed == 1);
    }
    ASSERT_EQ(make_list({root}).status, 0);
  }
}

}  // namespace
