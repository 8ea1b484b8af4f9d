// The server's file list fetched from real servers on loopback: a directory
// published with virelan-make-list and served by nginx, lists of every shape
// served by nginx as static files, and the crafted Python server for the
// framings nginx does not use (chunked, ended by the close).
#include "updater/remote_manifest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "integration/loopback_peers.h"
#include "updater/list_directives.h"

namespace {

using loopback_peers::compress_text;
using loopback_peers::crafted_server;
using loopback_peers::nginx_server;
using loopback_peers::run_program;
using testing_support::log_capture;

const std::string make_list_program = std::string(VIRELAN_BIN_DIR) + "/virelan-make-list";

// (digest, size, name) of one entry.
using entry_fields = std::tuple<std::string, int, std::string>;

std::vector<entry_fields> entries_of(const http_fetch_remote_manifest_data &list) {
  std::vector<entry_fields> entries;
  for (const ketu_list_entry *e = list.head; e != nullptr; e = e->next)
    entries.emplace_back(e->digest(), e->size, e->name());
  return entries;
}

// A digest that passes the grammar, different for every `seed`.
std::string digest_for(int seed) {
  char text[80];
  std::snprintf(text, sizeof text, "%08x0123456789abcdef0123456789abcdef0123456789abcdef%08x",
                static_cast<unsigned>(seed) * 2654435761u, static_cast<unsigned>(seed));
  return text;
}

std::string line_for(int seed, int size, const std::string &name) {
  return digest_for(seed) + " " + std::to_string(size) + " " + name + "\n";
}

// `first` and `rest` as one zlib stream, and the length of the prefix that
// inflates to exactly `first` (a sync flush marks it).
std::pair<std::string, size_t> compress_in_two(const std::string &first, const std::string &rest) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(first.size() + rest.size())) + 128, '\0');
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(first.data()));
  z.avail_in = static_cast<uInt>(first.size());
  if (deflate(&z, Z_SYNC_FLUSH) != Z_OK) std::abort();
  const size_t cut = z.total_out;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(rest.data()));
  z.avail_in = static_cast<uInt>(rest.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return {out, cut};
}

struct progress_trace {
  std::vector<std::pair<long long, long long>> calls;
  static int record(void *user, long long received, long long total) {
    static_cast<progress_trace *>(user)->calls.emplace_back(received, total);
    return 0;
  }
};

class RemoteManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!nginx_.start(&why)) VIRELAN_MISSING_PEER(why);
  }

  int fetch(http_fetch_remote_manifest_data &list, const std::string &path) {
    return list.fetch("127.0.0.1", nginx_.port(), 0, path.c_str());
  }

  nginx_server nginx_;
};

TEST_F(RemoteManifestTest, PublishedDirectoryGivesEveryFileNewestFirst) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"client-1.0", "old build\n"},
      {"client-1.1", "newer build, a little longer\n"},
      {"client-1.1beta", "beta build\n"},
      {"data/levels/one.pak", std::string(70000, 'p')},
  };
  const std::string directory = "downloads/torvane_v3";
  for (const auto &f : files) nginx_.publish(directory + "/" + f.first, f.second);
  const auto made = run_program({make_list_program, nginx_.root() + "/" + directory});
  ASSERT_EQ(made.status, 0) << made.err;

  std::vector<entry_fields> expected;
  for (auto f = files.rbegin(); f != files.rend(); ++f) {
    const auto sum = run_program({"sha256sum", nginx_.root() + "/" + directory + "/" + f->first});
    ASSERT_EQ(sum.status, 0) << sum.err;
    expected.emplace_back(sum.out.substr(0, 64), static_cast<int>(f->second.size()), f->first);
  }

  log_capture log;
  http_fetch_remote_manifest_data list;
  progress_trace progress;
  list.progress_callback = progress_trace::record;
  list.progress_user = &progress;
  EXPECT_EQ(fetch(list, "/" + directory + "/manifest_linux32_executables.txt.gz"), 4);
  EXPECT_EQ(list.count, 4);
  EXPECT_EQ(entries_of(list), expected);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.front().first, 0);
  EXPECT_EQ(progress.calls.back().first, progress.calls.back().second);
  EXPECT_EQ(log.text(), "");
}

// What a body served as a static file makes of the list; every row is fetched
// by one object after the other, so each fetch must also start from nothing.
TEST_F(RemoteManifestTest, ListBodiesOfEveryShape) {
  const std::string text = "# builds, newest first\n" + line_for(1, 100, "client-2") + "\n \t\n" +
                           line_for(2, 90, "client 1 with blanks  ") + "   # old\n" +
                           line_for(3, 80, "beta/client-2beta");
  const std::vector<entry_fields> entries = {{digest_for(1), 100, "client-2"},
                                             {digest_for(2), 90, "client 1 with blanks  "},
                                             {digest_for(3), 80, "beta/client-2beta"}};
  std::string crlf;
  for (char c : line_for(1, 5, "first") + line_for(2, 6, "second")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string gzip = compress_text(text, true);
  const std::string cut_gzip = gzip.substr(0, gzip.size() / 2);

  const struct {
    const char *name;
    std::string body;  // what the server sends (not published when `missing`)
    bool missing;
    int result;
    std::vector<entry_fields> entries;
    const char *message;  // a text the log must hold, or null for an empty log
  } cases[] = {
      {"gzip", gzip, false, 3, entries, nullptr},
      {"zlib", compress_text(text, false), false, 3, entries, nullptr},
      // What `gzip -dc` makes of it: the text of every member, anything else
      // after the last member ignored.
      {"two gzip members (cat a.gz b.gz)",
       compress_text(text.substr(0, 30), true) + compress_text(text.substr(30), true), false, 3,
       entries, nullptr},
      {"gzip followed by other bytes", gzip + "trailing junk\n" + gzip, false, 3, entries,
       "data after the last gzip member ignored."},
      {"gzip followed by zeros", gzip + std::string(16, '\0'), false, 3, entries,
       "data after the last gzip member ignored."},
      {"a gzip list compressed once more (served with Content-Encoding: gzip)",
       compress_text(gzip, true),
       false,
       -1,
       {},
       "the list is compressed twice"},
      // CR LF line ends (a list written on Windows): the names end before the
      // CR, or the installed builds could never be read back from the manifest.
      {"carriage returns",
       compress_text(crlf, true),
       false,
       2,
       {{digest_for(1), 5, "first"}, {digest_for(2), 6, "second"}},
       nullptr},
      {"empty list", compress_text("", true), false, 0, {}, nullptr},
      {"uncompressed",
       text,
       false,
       -1,
       {},
       "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate "
       "failed?\n"},
      {"truncated gzip",
       cut_gzip,
       false,
       -1,
       {},
       "Error in http_fetch_remote_manifest_data::fetch(), compressed list ended early.\n"},
      {"empty body", "", false, -1, {}, "compressed list ended early."},
      {"not on the server", "", true, -1, {}, "download failed in callback mode."},
  };
  http_fetch_remote_manifest_data list;
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "lists/" + std::to_string(n++) + ".gz";
    if (!c.missing) nginx_.publish(path, c.body);
    log_capture log;
    EXPECT_EQ(fetch(list, "/" + path), c.result);
    EXPECT_EQ(list.count, c.result < 0 ? 0 : c.result);
    EXPECT_EQ(entries_of(list), c.entries);
    if (c.message == nullptr) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
  }
}

TEST_F(RemoteManifestTest, ListsLargerThanTheInflateBufferAreParsedWhole) {
  // A text that compresses to a few kilobytes but inflates to far more than
  // the 64 KiB output buffer, and one of distinct digests that arrives in many
  // blocks whose borders fall inside lines.
  std::string compressible, distinct;
  const std::string long_name(200, 'n');
  for (int i = 0; i < 2000; ++i) {
    compressible += line_for(7, 1000, long_name + std::to_string(i));
    distinct += line_for(i, i, "file-" + std::to_string(i));
  }
  ASSERT_GT(compressible.size(), 4u * 65536u);
  const struct {
    const char *name;
    std::string text;
  } cases[] = {{"compressible", compressible}, {"distinct digests", distinct}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = compress_text(c.text, true);
    nginx_.publish(std::string("big-") + c.name, body);
    log_capture log;
    http_fetch_remote_manifest_data list;
    EXPECT_EQ(fetch(list, std::string("/big-") + c.name), 2000);
    std::string joined;
    for (const auto &e : entries_of(list))
      joined += std::get<0>(e) + " " + std::to_string(std::get<1>(e)) + " " + std::get<2>(e) + "\n";
    EXPECT_TRUE(joined == c.text) << "the entries do not give back the text";
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(RemoteManifestTest, SyntaxErrorEmptiesTheList) {
  const std::string good = line_for(1, 10, "a") + line_for(2, 20, "b");
  const struct {
    const char *name;
    std::string text;
    int result;
  } cases[] = {
      // The block holding the bad line is refused: the download fails.
      {"in the middle", good + "0123456789 12\n" + line_for(3, 30, "c"), -1},
      {"in a last line with its line feed", good + "not a digest 1 x\n", -1},
      // The download itself succeeded, but a list that does not read whole is
      // no list: never taken for an empty one.
      {"in a last line without line feed", good + "0123456789 12", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/bad-") + std::to_string(&c - cases);
    nginx_.publish(path.substr(1), compress_text(c.text, true));
    log_capture log;
    http_fetch_remote_manifest_data list;
    EXPECT_EQ(fetch(list, path), c.result);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_NE(log.text().find("Syntax error in downloaded data - "), std::string::npos)
        << log.text();
  }
}

TEST_F(RemoteManifestTest, OverlongLineIsCutTo5999Characters) {
  const std::string digest = digest_for(1);
  const std::string name(7000 - digest.size() - 4, 'x');
  const std::string long_line = digest + " 12 " + name;
  ASSERT_EQ(long_line.size(), 7000u);
  const std::string kept_name = name.substr(0, 5999 - digest.size() - 4);
  {
    // The rest of the line is dropped, not carried into the next one; the cut
    // name is still far longer than a manifest line holds, so it is refused.
    nginx_.publish("long", compress_text(long_line + "\n" + line_for(2, 7, "next"), true));
    log_capture log;
    http_fetch_remote_manifest_data list;
    EXPECT_EQ(fetch(list, "/long"), 1);
    EXPECT_EQ(list.refused_names, 1);
    const std::vector<entry_fields> expected = {{digest_for(2), 7, "next"}};
    EXPECT_EQ(entries_of(list), expected);
    EXPECT_NE(
        log.text().find("Refusing unsafe file name '" + kept_name + "' from the update list."),
        std::string::npos);
  }
  {
    // A digest longer than the cut leaves a line without size: a syntax error.
    const std::string huge_digest = digest + std::string(6500, 'a');
    nginx_.publish("long-digest", compress_text(line_for(2, 7, "first") + huge_digest +
                                                    " 12 name\n" + line_for(3, 8, "last"),
                                                true));
    log_capture log;
    http_fetch_remote_manifest_data list;
    EXPECT_EQ(fetch(list, "/long-digest"), -1);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_NE(log.text().find(" - bad or missing file size for line:"), std::string::npos);
  }
}

TEST_F(RemoteManifestTest, EachFetchStartsFromAnEmptyList) {
  // The second list breaks off inside its second line (the server closes the
  // connection early), so that fetch fails with part of a line in hand.
  const std::string first = line_for(1, 1, "one") + line_for(2, 2, "two") + line_for(3, 3, "three");
  const auto cut = compress_in_two(line_for(4, 4, "four") + digest_for(5) + " 5 fi",
                                   "ve\n" + line_for(6, 6, "six"));
  const std::string third = line_for(7, 7, "seven") + line_for(8, 8, "eight");
  nginx_.publish("first", compress_text(first, true));
  nginx_.publish("third", compress_text(third, false));
  crafted_server broken;
  std::string why;
  if (!broken.start({"--body", broken.file("cut.gz", cut.first.substr(0, cut.second))}, &why))
    VIRELAN_MISSING_PEER(why);

  log_capture log;
  http_fetch_remote_manifest_data list;
  EXPECT_EQ(fetch(list, "/first"), 3);
  EXPECT_EQ(list.fetch("127.0.0.1", broken.port(), 0, "/close-mid-body/cut.gz"), -1);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(fetch(list, "/third"), 2);
  const std::vector<entry_fields> expected = {{digest_for(7), 7, "seven"},
                                              {digest_for(8), 8, "eight"}};
  EXPECT_EQ(entries_of(list), expected);
  // The first list again, as a whole: nothing of the earlier fetches is left.
  EXPECT_EQ(fetch(list, "/first"), 3);
  EXPECT_EQ(std::get<2>(entries_of(list).front()), "one");
}

// Directive lines are kept beside the entries, in order and bounded, and go
// with the next fetch; other comments are skipped as ever.
TEST_F(RemoteManifestTest, DirectiveLinesAreKeptInOrderUpToTheirLimit) {
  std::string text = "# published by hand\n#mirror http://a.example/g/\n" + line_for(1, 1, "one");
  for (size_t i = 0; i < list_directive_limits::maximum_lines; ++i)
    text += "#mirror http://m" + std::to_string(i) + ".example/g/\r\n";
  nginx_.publish("directives", compress_text(text, true));
  nginx_.publish("plain", compress_text(line_for(2, 2, "two"), true));

  http_fetch_remote_manifest_data list;
  EXPECT_EQ(fetch(list, "/directives"), 1);
  ASSERT_EQ(list.directive_lines.size(), list_directive_limits::maximum_lines);
  EXPECT_EQ(list.directive_lines[0], "#mirror http://a.example/g/");
  EXPECT_EQ(list.directive_lines[1], "#mirror http://m0.example/g/");
  EXPECT_EQ(list.directives_overflowed, 1);
  EXPECT_EQ(fetch(list, "/plain"), 1);
  EXPECT_TRUE(list.directive_lines.empty());
  EXPECT_EQ(list.directives_overflowed, 0);
}

// The crafted server frames the same body with a length, in chunks, and ended
// by the close; a last line without line feed counts in every framing.
TEST(RemoteManifestFramingTest, LastLineWithoutLineFeedCountsInEveryFraming) {
  const struct {
    const char *name;
    std::string text;
    int result;
  } bodies[] = {
      {"good last line", line_for(1, 10, "a") + digest_for(2) + " 20 b-without-line-feed", 2},
      {"bad last line", line_for(1, 10, "a") + digest_for(2) + " 20", -1},
  };
  for (const auto &body : bodies) {
    crafted_server server;
    std::string why;
    if (!server.start({"--body", server.file("list.gz", compress_text(body.text, true))}, &why))
      VIRELAN_MISSING_PEER(why);
    for (const char *mode : {"ok", "chunked", "close-delimited"}) {
      SCOPED_TRACE(std::string(body.name) + ", " + mode);
      log_capture log;
      http_fetch_remote_manifest_data list;
      const std::string path = std::string("/") + mode + "/list.gz";
      EXPECT_EQ(list.fetch("127.0.0.1", server.port(), 0, path.c_str()), body.result);
      if (body.result > 0) {
        const std::vector<entry_fields> expected = {{digest_for(1), 10, "a"},
                                                    {digest_for(2), 20, "b-without-line-feed"}};
        EXPECT_EQ(entries_of(list), expected);
        EXPECT_EQ(log.text(), "");
      } else {
        EXPECT_EQ(list.head, nullptr);
        EXPECT_EQ(log.text(),
                  "Syntax error in downloaded data - missing file name for line:\n" +
                      digest_for(2) +
                      " 20\nError in http_fetch_remote_manifest_data::fetch(), the list does not "
                      "read as a list.\n");
      }
    }
  }
}

// The list keeps a lower-case hex digest as bytes and every other digest as its
// text; either way the entry gives back exactly the text of the line, and only
// 64 lower-case hex digits count as a SHA-256 digest.
TEST(RemoteManifestDigestTest, EveryDigestComesBackAsItsText) {
  const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // The grammar wants ten lower-case hex digits first; what follows is free.
  std::string upper = sha;
  for (size_t i = 10; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  const struct {
    const char *what;
    std::string digest;
    bool packed;
    bool sha256;
  } rows[] = {
      {"SHA-256 in lower case", sha, true, true},
      {"SHA-256 mostly in upper case", upper, false, false},
      {"mixed case", sha.substr(0, 62) + "Ab", false, false},
      {"odd length", sha.substr(1), false, false},
      {"ten digits", "0123456789", true, false},
      {"longer than SHA-256", sha + "00", true, false},
      {"not hex", sha.substr(0, 63) + "g", false, false},
      {"a separator inside", sha.substr(0, 32) + "-" + sha.substr(32) + "0", false, false},
      {"zero bytes", std::string(64, '0'), true, true},
      {"all f", std::string(64, 'f'), true, true},
      {"SHA-512's length", sha + sha, true, false},
      {"longer than SHA-512", sha + sha + "00", false, false},
      {"long", std::string(900, 'e'), false, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    log_capture log;
    http_fetch_remote_manifest_data list;
    const std::string line = row.digest + " 1234 dir/client-" + row.what + "\n";
    ASSERT_EQ(list.feed_text(line.data(), static_cast<int>(line.size())), 1);
    ASSERT_EQ(list.count, 1);
    const ketu_list_entry *entry = list.head;
    EXPECT_EQ(entry->digest(), row.digest);
    EXPECT_EQ(entry->digest_packed != 0, row.packed);
    EXPECT_EQ(entry->digest_is_sha256_hex() != 0, row.sha256);
    EXPECT_EQ(std::string(entry->name()), std::string("dir/client-") + row.what);
    EXPECT_EQ(entry->size, 1234);
    const std::unique_ptr<ketu_file_entry> copy(entry->make_file_entry());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->hash), row.digest);
    EXPECT_EQ(std::string(copy->name), entry->name());
    EXPECT_EQ(copy->size, 1234);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_EQ(log.text(), "");
  }
}

}  // namespace
