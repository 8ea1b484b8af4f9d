// Update runs with update keys against nginx on loopback, the lists signed by
// the real minisign program: a signed list is installed and its timestamp
// kept with its digest; every refusal (no signature, changed bytes, a foreign
// key, another file's signature, a rollback, another list under the accepted
// list's timestamp, a digest that is not a SHA-256, an oversized signature
// file) says why, ends the run as an unfetchable list does and
// leaves the executables directory exactly as it was; a same-size substitute
// download is not installed; a launcher knowing two keys accepts either.
#include <ftw.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "integration/local_update_run.h"
#include "integration/loopback_peers.h"
#include "integration/minisign_peer.h"
#include "integration/update_lists.h"
#include "updater/executable_updater.h"
#include "updater/file_manifest.h"
#include "updater/kept_list.h"
#include "updater/signed_list.h"

namespace {

using update_lists::sha256_hex;

using loopback_peers::compress_text;
using loopback_peers::nginx_server;
using testing_support::log_capture;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const char root_path[] = "/downloads/torvane_v3";
const char list_name[] = "manifest_linux32_executables.txt.gz";
const char abort_line[] =
    "Error fetching update file 'manifest_linux32_executables.txt.gz' from remote server, "
    "aborting update.\n";

std::string list_line(const std::string &name, const std::string &content,
                      const std::string &digest = "") {
  return (digest.empty() ? sha256_hex(content) : digest) + " " + std::to_string(content.size()) +
         " " + name + "\n";
}

std::string key_id(const minisign_peer::key_pair &key) {
  minisign::public_key parsed{};
  EXPECT_TRUE(minisign::parse_public_key(key.line.data(), key.line.size(), &parsed));
  return minisign::key_id_text(parsed.id);
}

// The timestamp minisign wrote into a signature file's trusted comment.
std::string signed_timestamp(const std::string &signature_path) {
  const std::string text = read_file(signature_path);
  minisign::signature_file sig;
  EXPECT_TRUE(minisign::parse_signature_file(text.data(), text.size(), &sig));
  std::string value;
  EXPECT_TRUE(minisign::trusted_comment_field(sig.trusted_comment, "timestamp:", &value));
  return value;
}

// Every file below `directory` with its bytes: what "nothing changed" compares.
std::map<std::string, std::string> snapshot(const std::string &directory) {
  static std::map<std::string, std::string> *files;
  static size_t prefix;
  std::map<std::string, std::string> result;
  files = &result;
  prefix = directory.size() + 1;
  nftw(
      directory.c_str(),
      [](const char *path, const struct stat *, int type, struct FTW *) {
        if (type == FTW_F) (*files)[path + prefix] = read_file(path);
        if (type == FTW_D && std::strlen(path) > prefix) (*files)[std::string(path + prefix) + "/"];
        return 0;
      },
      16, FTW_PHYS);
  return result;
}

const std::string old_build = "#!/bin/sh\necho installed build 1.0\n";
const std::string new_build = "#!/bin/sh\necho published build 1.1\n";
// A time before any minisign run of these tests, as the last accepted list's.
const char earlier_timestamp[] = "1600000000";

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SignedUpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MINISIGN();
    std::string why;
    if (!nginx_.start(&why)) VIRELAN_MISSING_PEER(why);
    key_a_ = minisign_peer::make_key_pair(keys_.path(), "a");
    key_b_ = minisign_peer::make_key_pair(keys_.path(), "b");
    key_c_ = minisign_peer::make_key_pair(keys_.path(), "c");
    keys_text_ = key_a_.line;
    public_keys_ = keys_text_.c_str();
  }

  std::string served(const std::string &name) const {
    return nginx_.root() + root_path + "/" + name;
  }
  void serve(const std::string &name, const std::string &content) {
    nginx_.publish(std::string(root_path + 1) + "/" + name, content);
  }
  // Serves the list text compressed and signs it with minisign beside it.
  void publish(const std::string &text, const minisign_peer::key_pair &key,
               const std::vector<std::string> &options = {}) {
    serve(list_name, compress_text(text, true));
    ASSERT_TRUE(minisign_peer::sign(key, served(list_name),
                                    served(std::string(list_name) + ".minisig"), options));
    chmod(served(std::string(list_name) + ".minisig").c_str(), 0644);
  }

  // An installed build 1.0, recorded in the manifest, and the timestamp of
  // the last accepted list; no list kept from an earlier run.
  void install_old_build() {
    loopback_peers::make_directories(executables_);
    for (const char *kept : {kept_list_file, kept_signature_file, kept_record_file})
      ::unlink((executables_ + "/" + kept).c_str());
    write_file(executables_ + "/client-1.0", old_build);
    write_file(manifest_, "# manifest\n\n" + list_line("client-1.0", old_build));
    write_file(timestamp_, std::string(earlier_timestamp) + "\n");
  }

  // "<status> <bytes>" of each of nginx's answers to `path` so far.
  std::vector<std::string> answers_of(const std::string &path) const {
    std::vector<std::string> answers;
    const std::string log = nginx_.access_log();
    const std::string request = "\"GET " + path + " HTTP/1.1\" ";
    for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) {
      int status = 0;
      long long bytes = -1;
      if (std::sscanf(log.c_str() + at + request.size(), "%d %lld", &status, &bytes) == 2)
        answers.push_back(std::to_string(status) + " " + std::to_string(bytes));
    }
    return answers;
  }

  int run() {
    local_update_run update(nginx_.port(), executables_, list_name);
    update.settings.public_keys = public_keys_;
    return update.run();
  }

  nginx_server nginx_;
  temp_dir keys_;
  temp_dir config_;
  minisign_peer::key_pair key_a_, key_b_, key_c_;
  std::string keys_text_;
  const char *public_keys_ = nullptr;  // the run's update keys
  const std::string executables_ = config_ / "executables";
  const std::string manifest_ = executables_ + "/update_manifest.lst";
  const std::string timestamp_ = executables_ + "/" + list_timestamp_file;
};

TEST_F(SignedUpdateRunTest, SignedListIsInstalledAndItsTimestampKept) {
  install_old_build();
  serve("client-1.1", new_build);
  publish(list_line("client-1.1", new_build) + list_line("client-1.0", old_build), key_a_);
  const std::string timestamp = signed_timestamp(served(std::string(list_name) + ".minisig"));
  {
    log_capture log;
    EXPECT_EQ(run(), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("Update list 'manifest_linux32_executables.txt.gz' signed by key " +
                        key_id(key_a_) + " at " + timestamp + ": signature accepted.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("One file to update.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not checked"), std::string::npos) << text;
  }
  EXPECT_EQ(read_file(executables_ + "/client-1.1"), new_build);
  const std::string record = timestamp + " " + sha256_hex(read_file(served(list_name))) + "\n";
  EXPECT_EQ(read_file(timestamp_), record);
  EXPECT_FALSE(path_exists(executables_ + "/" + list_timestamp_temporary));

  // The same list again (an equal timestamp) is fine, and so is the manifest
  // lost in between: the timestamp lives in a file of its own.
  write_file(manifest_, "broken manifest\n");
  log_capture log;
  EXPECT_EQ(run(), 1);
  EXPECT_NE(log.text().find("signature accepted.\n"), std::string::npos) << log.text();
  EXPECT_EQ(read_file(timestamp_), record);
}

TEST_F(SignedUpdateRunTest, RefusedListsEndTheRunAndChangeNothing) {
  const std::string good_list =
      list_line("client-1.1", new_build) + list_line("client-1.0", old_build);
  const std::string list_path = std::string(list_name);
  const std::string sig_name = list_path + ".minisig";
  const long long year_ahead = static_cast<long long>(std::time(nullptr)) + 365 * 86400;
  // Each case publishes a list and its signature, then may spoil them.
  const struct {
    const char *name;
    std::function<void()> publish;
    std::string why;
    bool corrupt_manifest;
  } cases[] = {
      {"no signature file (404)", [&]() { serve(list_name, compress_text(good_list, true)); },
       "' refused: its signature file '/downloads/torvane_v3/"
       "manifest_linux32_executables.txt.gz.minisig' could not be fetched.\n",
       false},
      {"a byte of the list changed (the gzip header's time, so it still inflates)",
       [&]() {
         publish(good_list, key_a_);
         std::string gz = read_file(served(list_name));
         gz[5] ^= 0x01;
         serve(list_name, gz);
       },
       "' refused: the signature does not match the list.\n", false},
      {"a byte of the signature changed",
       [&]() {
         publish(good_list, key_a_);
         std::string sig = read_file(served(sig_name));
         const size_t at = sig.find('\n') + 40;
         sig[at] = sig[at] == 'A' ? 'B' : 'A';
         serve(sig_name, sig);
       },
       "' refused: the signature does not match the list.\n", false},
      {"a byte of the trusted comment changed",
       [&]() {
         publish(good_list, key_a_);
         std::string sig = read_file(served(sig_name));
         const size_t at = sig.find("timestamp:") + 10;
         sig[at] = sig[at] == '1' ? '2' : '1';
         serve(sig_name, sig);
       },
       "' refused: the signature's trusted comment does not match its signature.\n", false},
      {"signed by another key", [&]() { publish(good_list, key_c_); },
       "' refused: the list was signed by a key this launcher does not know (key ID " +
           key_id(key_c_) + ").\n",
       false},
      {"the signature of another file",
       [&]() {
         // The same bytes signed under the beta list's name.
         const std::string other = served("manifest_linux32_beta.txt.gz");
         serve("manifest_linux32_beta.txt.gz", compress_text(good_list, true));
         serve(list_name, read_file(other));
         ASSERT_TRUE(minisign_peer::sign(key_a_, other, served(sig_name)));
         chmod(served(sig_name).c_str(), 0644);
       },
       "' refused: its signature was made for the file 'manifest_linux32_beta.txt.gz'.\n", false},
      {"a trusted comment without a file",
       [&]() {
         publish(good_list, key_a_, {"-t", "timestamp:1900000000"});
       },
       "' refused: its trusted comment names no file.\n", false},
      {"a trusted comment without a timestamp",
       [&]() {
         publish(good_list, key_a_, {"-t", std::string("file:") + list_name});
       },
       "' refused: its trusted comment holds no timestamp.\n", false},
      {"older than the last accepted list",
       [&]() {
         publish(good_list, key_a_, {"-t", std::string("timestamp:1599999999\tfile:") + list_name});
       },
       "' refused: it was signed at 1599999999, before the newest list accepted here "
       "(1600000000).\n",
       false},
      {"older than the last accepted list, with the manifest broken",
       [&]() {
         publish(good_list, key_a_, {"-t", std::string("timestamp:1599999999\tfile:") + list_name});
       },
       "' refused: it was signed at 1599999999", true},
      // Accepted, it would refuse every honest list for a year.
      {"signed a year ahead of this computer's clock",
       [&]() {
         publish(good_list, key_a_,
                 {"-t", "timestamp:" + std::to_string(year_ahead) + "\tfile:" + list_name});
       },
       "' refused: it was signed at " + std::to_string(year_ahead) +
           ", more than 10 minutes ahead of this computer's clock (",
       false},
      {"the timestamp of the accepted list, with other content",
       [&]() {
         publish(good_list, key_a_, {"-t", std::string("timestamp:1600000000\tfile:") + list_name});
         write_file(timestamp_,
                    std::string(earlier_timestamp) + " " + sha256_hex("another list") + "\n");
       },
       "' refused: it was signed at 1600000000, as the list accepted here, but its SHA-256 is ",
       false},
      {"a digest that is not a SHA-256",
       [&]() {
         publish(list_line("client-1.1", new_build, std::string(40, 'a')) +
                     list_line("client-1.0", old_build),
                 key_a_);
       },
       "' refused: the entry 'client-1.1' has a digest that is not a lower-case hex SHA-256.\n",
       false},
      {"an upper-case SHA-256",
       [&]() {
         std::string upper = sha256_hex(old_build);
         // The list grammar itself refuses upper case in the first ten digits.
         for (size_t i = 10; i < upper.size(); ++i)
           upper[i] = static_cast<char>(std::toupper(upper[i]));
         ASSERT_NE(upper, sha256_hex(old_build));
         publish(list_line("client-1.1", new_build) + list_line("client-1.0", old_build, upper),
                 key_a_);
       },
       "' refused: the entry 'client-1.0' has a digest that is not a lower-case hex SHA-256.\n",
       false},
      {"an oversized signature file",
       [&]() {
         publish(good_list, key_a_);
         serve(sig_name, read_file(served(sig_name)) +
                             std::string(signed_list_check::signature_file_limit, '\n'));
       },
       "' refused: its signature file is larger than 4096 bytes.\n", false},
      {"a signature file that is not one",
       [&]() {
         publish(good_list, key_a_);
         serve(sig_name, "<html>Not here</html>\n");
       },
       "' refused: the signature file is malformed.\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir config;
    install_old_build();
    if (c.corrupt_manifest) write_file(manifest_, "0123 broken\n");
    ::unlink(served(sig_name).c_str());
    serve("client-1.1", new_build);
    c.publish();
    if (HasFatalFailure()) return;
    const auto before = snapshot(config_.path());
    log_capture log;

    EXPECT_EQ(run(), 0);

    const std::string text = log.text();
    const std::string refusal = std::string("Update list '") + list_name + c.why;
    const size_t at = text.find(refusal);
    EXPECT_NE(at, std::string::npos) << text;
    // One line why, then the abort line, and nothing else of the list.
    EXPECT_NE(text.find(abort_line, at), std::string::npos) << text;
    EXPECT_EQ(text.find("files to update"), std::string::npos) << text;
    EXPECT_EQ(text.find("One file"), std::string::npos) << text;
    EXPECT_EQ(snapshot(config_.path()), before);
  }
}

// Two lists signed with one timestamp: the first accepted is the one the
// record keeps; the other is refused, that first list is still accepted, and a
// record from before digests were kept takes the digest of the next list.
TEST_F(SignedUpdateRunTest, SameTimestampIsAcceptedForTheSameListOnly) {
  const std::string comment = std::string("timestamp:1700000000\tfile:") + list_name;
  const std::string sig_name = std::string(list_name) + ".minisig";
  install_old_build();
  // A record written before digests were kept, with the timestamp about to come.
  write_file(timestamp_, "1700000000\n");
  serve("client-1.1", new_build);
  publish(list_line("client-1.1", new_build) + list_line("client-1.0", old_build), key_a_,
          {"-t", comment});
  const std::string first_list = read_file(served(list_name));
  const std::string first_signature = read_file(served(sig_name));
  const std::string record = "1700000000 " + sha256_hex(first_list) + "\n";
  {
    log_capture log;
    EXPECT_EQ(run(), 1);
    EXPECT_NE(log.text().find("signature accepted.\n"), std::string::npos) << log.text();
    EXPECT_EQ(read_file(executables_ + "/client-1.1"), new_build);
    EXPECT_EQ(read_file(timestamp_), record);
  }

  serve("client-1.2", "#!/bin/sh\necho another build\n");
  publish(list_line("client-1.2", "#!/bin/sh\necho another build\n") +
              list_line("client-1.1", new_build),
          key_a_, {"-t", comment});
  const std::string other_digest = sha256_hex(read_file(served(list_name)));
  const auto before = snapshot(config_.path());
  {
    log_capture log;
    EXPECT_EQ(run(), 0);
    EXPECT_NE(
        log.text().find("Update list 'manifest_linux32_executables.txt.gz' refused: it was "
                        "signed at 1700000000, as the list accepted here, but its SHA-256 "
                        "is " +
                        other_digest + ", not " + sha256_hex(first_list) + ".\n" + abort_line),
        std::string::npos)
        << log.text();
    EXPECT_EQ(snapshot(config_.path()), before);
  }

  serve(list_name, first_list);
  serve(sig_name, first_signature);
  {
    log_capture log;
    EXPECT_EQ(run(), 1);
    EXPECT_NE(log.text().find("signature accepted.\n"), std::string::npos) << log.text();
    EXPECT_EQ(read_file(timestamp_), record);
  }

  // A damaged record locks nobody out: it says so and is written anew.
  write_file(timestamp_, "1700000000 " + std::string(64, 'X') + "\n");
  log_capture log;
  EXPECT_EQ(run(), 1);
  EXPECT_NE(log.text().find("' is damaged; the newest accepted list is not known.\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read_file(timestamp_), record);
}

int no_pause(int) { return 0; }

// The signature file is one of the run's requests: a reset on it is tried
// again like the list's, and a server that keeps resetting it ends the run as
// a list that could not be checked, with nothing changed.
TEST_F(SignedUpdateRunTest, ASignatureFileResetIsFetchedAgain) {
  const std::string list_path = std::string(root_path) + "/" + list_name;
  const std::string sig_name = std::string(list_name) + ".minisig";
  const struct {
    const char *name;
    const char *failures;  // resets of the signature file
    int result;
  } cases[] = {
      {"one reset", "1", 1},
      {"a reset on every attempt", "3", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_old_build();
    ::unlink((executables_ + "/client-1.1").c_str());
    serve("client-1.1", new_build);
    publish(list_line("client-1.1", new_build) + list_line("client-1.0", old_build), key_a_);
    const std::string manifest_before = read_file(manifest_);
    loopback_peers::crafted_server server;
    std::string why;
    if (!server.start(
            {"--failures", c.failures, "--route", list_path + "=ok:" + served(list_name), "--route",
             list_path + ".minisig=flaky:" + served(sig_name), "--route",
             std::string(root_path) + "/client-1.1=ok:" + served("client-1.1"), "--mode", "404"},
            &why))
      VIRELAN_MISSING_PEER(why);
    local_update_run update(server.port(), executables_, list_name);
    update.settings.public_keys = public_keys_;
    update.settings.sleep_ms = no_pause;
    log_capture log;

    EXPECT_EQ(update.run(), c.result);

    EXPECT_NE(
        log.text().find("Retrying download of file '" + sig_name + "' in 2 s (attempt 2 of 3).\n"),
        std::string::npos)
        << log.text();
    if (c.result == 1) {
      EXPECT_EQ(read_file(executables_ + "/client-1.1"), new_build);
    } else {
      EXPECT_NE(log.text().find(abort_line), std::string::npos) << log.text();
      EXPECT_FALSE(path_exists(executables_ + "/client-1.1"));
      EXPECT_EQ(read_file(manifest_), manifest_before);
    }
  }
}

// An unchanged list (a 304) is read from the kept copy and its kept signature
// checked again as a fetched one is: the same timestamp and digest are
// accepted again; a kept signature that no longer holds is refused and the
// list fetched whole, and without one the list is not asked about at all.
TEST_F(SignedUpdateRunTest, AKeptListIsCheckedAgainAgainstItsKeptSignature) {
  const std::string list_path = std::string(root_path) + "/" + list_name;
  const std::string sig_name = std::string(list_name) + ".minisig";
  const std::string kept_list = executables_ + "/" + kept_list_file;
  const std::string kept_signature = executables_ + "/" + kept_signature_file;
  const struct {
    const char *name;
    std::function<void()> change;  // to the kept signature
    const char *refusal;           // of the kept copy; null: none
    bool asked_conditionally;
    bool fetched_again;
  } cases[] = {
      {"as it was accepted", [] {}, nullptr, true, false},
      {"of another list",
       [&] {
         write_file(keys_ / "other.gz", compress_text(list_line("client-9", new_build), true));
         ASSERT_TRUE(minisign_peer::sign(key_a_, keys_ / "other.gz", kept_signature));
       },
       "the signature does not match the list.\n", true, true},
      {"by a key this launcher does not know",
       [&] { ASSERT_TRUE(minisign_peer::sign(key_c_, kept_list, kept_signature)); },
       "the list was signed by a key this launcher does not know", true, true},
      {"missing", [&] { ::unlink(kept_signature.c_str()); }, nullptr, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_old_build();
    ::unlink((executables_ + "/client-1.1").c_str());
    serve("client-1.1", new_build);
    publish(list_line("client-1.1", new_build) + list_line("client-1.0", old_build), key_a_);
    const std::string served_list = read_file(served(list_name));
    const std::string record =
        signed_timestamp(served(sig_name)) + " " + sha256_hex(served_list) + "\n";
    ASSERT_EQ(run(), 1);
    ASSERT_EQ(read_file(kept_signature), read_file(served(sig_name)));
    const std::string manifest_after = read_file(manifest_);
    const size_t before = answers_of(list_path).size();

    c.change();
    ::unlink((executables_ + "/client-1.1").c_str());
    write_file(manifest_, "# manifest\n\n" + list_line("client-1.0", old_build));
    log_capture log;
    EXPECT_EQ(run(), 1);

    const std::string text = log.text();
    std::vector<std::string> asked = answers_of(list_path);
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
    std::vector<std::string> expected;
    if (c.asked_conditionally) expected.push_back("304 0");
    if (c.fetched_again) expected.push_back("200 " + std::to_string(served_list.size()));
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(text.find("not modified since the last start") != std::string::npos, !c.fetched_again)
        << text;
    if (c.refusal != nullptr) {
      EXPECT_NE(text.find("Update list '" + std::string(list_name) + "' refused: " + c.refusal),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("The kept copy of update list '" + std::string(list_name) +
                          "' was refused; the list is fetched whole.\n"),
                std::string::npos)
          << text;
    }
    EXPECT_EQ(occurrences(text, "signature accepted.\n"), 1u) << text;
    // Never newer: the record stays the one list of its timestamp.
    EXPECT_EQ(read_file(timestamp_), record);
    EXPECT_EQ(read_file(executables_ + "/client-1.1"), new_build);
    EXPECT_EQ(read_file(manifest_), manifest_after);
    EXPECT_EQ(read_file(kept_list), served_list);
    EXPECT_EQ(read_file(kept_signature), read_file(served(sig_name)));
  }
}

// A publisher re-signs an unchanged list every day (virelan-make-list
// --resign): its bytes, and so nginx's validators, stay the same, and the list
// is a 304. The run asks for the signature file once more and takes a newer
// one that holds for the kept bytes: its time is the list's age from then on,
// and it is kept. A signature file that is older, or does not hold for the
// kept bytes, leaves the kept one standing, without a refusal in the log.
TEST_F(SignedUpdateRunTest, AListSignedAgainIsTakenWithItsNewerSignatureOnA304) {
  const long long now = static_cast<long long>(std::time(nullptr));
  const std::string sig_name = std::string(list_name) + ".minisig";
  const std::string list_path = std::string(root_path) + "/" + list_name;
  const std::string kept_signature = executables_ + "/" + kept_signature_file;
  auto comment = [&](long long at) {
    return std::string("timestamp:") + std::to_string(at) + "\tfile:" + list_name;
  };
  const struct {
    const char *name;
    long long resigned_at;  // 0: the server's signature is another list's
    bool taken;
  } cases[] = {
      {"signed again a day later", now - 3600, true},
      {"signed again, but earlier", now - 3 * 86400, false},
      {"a signature of another list", 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_old_build();
    serve("client-1.1", new_build);
    publish(list_line("client-1.1", new_build) + list_line("client-1.0", old_build), key_a_,
            {"-t", comment(now - 2 * 86400)});
    ASSERT_EQ(run(), 1);
    const std::string first_signature = read_file(served(sig_name));
    const std::string list_digest = sha256_hex(read_file(served(list_name)));
    const size_t before = answers_of(list_path).size();

    // The list file stays as it is: the same ETag.
    if (c.resigned_at != 0) {
      ASSERT_TRUE(minisign_peer::sign(key_a_, served(list_name), served(sig_name),
                                      {"-t", comment(c.resigned_at)}));
    } else {
      write_file(keys_ / "other.gz", compress_text(list_line("client-9", new_build), true));
      ASSERT_TRUE(minisign_peer::sign(key_a_, keys_ / "other.gz", served(sig_name),
                                      {"-t", comment(now - 3600)}));
    }
    chmod(served(sig_name).c_str(), 0644);
    log_capture log;
    EXPECT_EQ(run(), 1);

    const std::string text = log.text();
    std::vector<std::string> asked = answers_of(list_path);
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
    EXPECT_EQ(asked, std::vector<std::string>{"304 0"});
    EXPECT_NE(text.find("not modified since the last start"), std::string::npos) << text;
    EXPECT_EQ(text.find("refused"), std::string::npos) << text;
    const long long kept_at = c.taken ? c.resigned_at : now - 2 * 86400;
    EXPECT_EQ(text.find("signed again at") != std::string::npos, c.taken) << text;
    EXPECT_EQ(read_file(kept_signature), c.taken ? read_file(served(sig_name)) : first_signature);
    EXPECT_EQ(read_file(timestamp_), std::to_string(kept_at) + " " + list_digest + "\n");
  }
}

// What virelan-make-list publishes and signs is what the run accepts.
TEST_F(SignedUpdateRunTest, ListPublishedByMakeListIsInstalled) {
  install_old_build();
  serve("client-1.1", new_build);
  serve("client-1.0", old_build);
  const auto r =
      loopback_peers::run_program({std::string(VIRELAN_BIN_DIR) + "/virelan-make-list",
                                   nginx_.root() + root_path, "--sign", key_a_.secret_path});
  ASSERT_EQ(r.status, 0) << r.err;
  log_capture log;

  EXPECT_EQ(run(), 1);

  EXPECT_NE(log.text().find("signed by key " + key_id(key_a_)), std::string::npos) << log.text();
  EXPECT_EQ(read_file(executables_ + "/client-1.1"), new_build);
}

// "#mirror" lines of a signed list add sources for its files: the build's
// one source lacks the new build, and the mirror the list names serves it.
// The same lines in a list the run takes unsigned are not used.
TEST_F(SignedUpdateRunTest, ASignedListsMirrorServesWhatItsSourceLacks) {
  serve("client-1.1", new_build);
  serve("client-1.0", old_build);
  nginx_.publish("mirror/client-1.1", new_build);
  const std::string mirror = "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/mirror/";
  const auto r = loopback_peers::run_program({std::string(VIRELAN_BIN_DIR) + "/virelan-make-list",
                                              nginx_.root() + root_path, "--sign",
                                              key_a_.secret_path, "--mirror", mirror});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::unlink(served("client-1.1").c_str()), 0);
  {
    install_old_build();
    log_capture log;
    EXPECT_EQ(run(), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("The signed update list adds mirror " + mirror + ".\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("File 'client-1.1' came from " + mirror + ".\n"), std::string::npos)
        << text;
    EXPECT_EQ(read_file(executables_ + "/client-1.1"), new_build);
  }
  install_old_build();
  ::unlink((executables_ + "/client-1.1").c_str());
  public_keys_ = nullptr;
  log_capture log;
  run();
  const std::string text = log.text();
  EXPECT_NE(text.find("The update list names mirrors, but it is not signed: they are not used.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("adds mirror"), std::string::npos) << text;
  EXPECT_EQ(nginx_.access_log().find("GET /mirror/"), nginx_.access_log().rfind("GET /mirror/"))
      << "the unsigned run asked the mirror";
  EXPECT_FALSE(path_exists(executables_ + "/client-1.1"));
  EXPECT_EQ(read_file(executables_ + "/client-1.0"), old_build);
}

// What the player's first status line was told.
void collect_notice(void *user, const char *text) {
  static_cast<std::vector<std::string> *>(user)->push_back(text);
}

// A list older than the build's limit is warned about in the log and on the
// notice, and changes nothing else: the run installs and ends as it would
// have. Its age runs from the list's signed timestamp, or, when no list came,
// from the one list_timestamp.txt records.
TEST_F(SignedUpdateRunTest, OldListIsWarnedAboutAndUsedAsEver) {
  const long long now = static_cast<long long>(std::time(nullptr));
  const std::string eight_days_ago = std::to_string(now - 8 * 86400 - 60);
  const std::string warning =
      "The update list is 8 days old: the update server may be out of date.";
  const int unreachable = loopback_peers::free_loopback_port();
  const struct {
    const char *name;
    const char *signed_at;  // null: minisign's own trusted comment (now)
    const char *recorded;   // list_timestamp.txt before the run
    int limit;
    bool server_up;
    int result;
    bool warned;
  } cases[] = {
      {"signed 8 days ago, limit 7", eight_days_ago.c_str(), earlier_timestamp, 7, true, 1, true},
      {"signed 8 days ago, limit 9", eight_days_ago.c_str(), earlier_timestamp, 9, true, 1, false},
      {"signed 8 days ago, limit 0", eight_days_ago.c_str(), earlier_timestamp, 0, true, 1, false},
      {"signed now, an old record", nullptr, earlier_timestamp, 1, true, 1, false},
      {"unreachable, recorded 8 days ago", nullptr, eight_days_ago.c_str(), 7, false, 0, true},
      {"unreachable, recorded 8 days ago, limit 0", nullptr, eight_days_ago.c_str(), 0, false, 0,
       false},
      {"unreachable, recorded just now", nullptr, nullptr, 7, false, 0, false},
  };
  const std::string just_now = std::to_string(now);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_old_build();
    ::unlink((executables_ + "/client-1.1").c_str());
    write_file(timestamp_,
               std::string(c.recorded != nullptr ? c.recorded : just_now.c_str()) + "\n");
    serve("client-1.1", new_build);
    const std::string list =
        list_line("client-1.1", new_build) + list_line("client-1.0", old_build);
    if (c.signed_at != nullptr)
      publish(list, key_a_,
              {"-t", std::string("timestamp:") + c.signed_at + "\tfile:" + list_name});
    else
      publish(list, key_a_);
    const std::string manifest_before = read_file(manifest_);
    std::vector<std::string> notices;
    local_update_run update(c.server_up ? nginx_.port() : unreachable, executables_, list_name);
    update.settings.public_keys = public_keys_;
    update.settings.list_max_age_days = c.limit;
    update.settings.sleep_ms = no_pause;
    update.outlets.user = &notices;
    update.outlets.notice = collect_notice;
    log_capture log;

    EXPECT_EQ(update.run(), c.result);

    const std::string text = log.text();
    // One line at most, and that one the warning.
    EXPECT_EQ(text.find(warning + "\n") != std::string::npos, c.warned) << text;
    EXPECT_EQ(text.find("days old"), text.rfind("days old")) << text;
    EXPECT_EQ(std::count(notices.begin(), notices.end(), warning), c.warned ? 1 : 0)
        << ::testing::PrintToString(notices);
    if (c.server_up) {
      EXPECT_NE(text.find("signature accepted.\n"), std::string::npos) << text;
      EXPECT_NE(text.find("One file to update.\n"), std::string::npos) << text;
      EXPECT_EQ(read_file(executables_ + "/client-1.1"), new_build);
      if (c.warned) {
        EXPECT_EQ(read_file(timestamp_).substr(0, eight_days_ago.size() + 1), eight_days_ago + " ");
        // The player's line stays the warning: nothing after it takes it back.
        EXPECT_EQ(notices.back(), warning);
      }
    } else {
      // As before: nothing changed, and the installed build 1.0 would start.
      EXPECT_NE(text.find(abort_line), std::string::npos) << text;
      EXPECT_FALSE(path_exists(executables_ + "/client-1.1"));
      EXPECT_EQ(read_file(executables_ + "/client-1.0"), old_build);
      EXPECT_EQ(read_file(manifest_), manifest_before);
    }
  }
}

TEST_F(SignedUpdateRunTest, SameSizeSubstituteIsNotInstalled) {
  install_old_build();
  std::string substitute = new_build;
  substitute[12] = 'X';
  ASSERT_EQ(substitute.size(), new_build.size());
  serve("client-1.1", substitute);
  publish(list_line("client-1.1", new_build) + list_line("client-1.0", old_build), key_a_);
  const std::string manifest_before = read_file(manifest_);
  log_capture log;

  EXPECT_EQ(run(), 1);

  const std::string text = log.text();
  EXPECT_NE(text.find("File 'client-1.1' arrived with SHA-256 " + sha256_hex(substitute) +
                      " instead of the " + sha256_hex(new_build) +
                      " the list gives.\n"
                      "Unable to update file 'client-1.1' - download failed.\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(path_exists(executables_ + "/client-1.1"));
  EXPECT_EQ(read_file(executables_ + "/client-1.0"), old_build);
  EXPECT_EQ(read_file(manifest_), manifest_before);
}

TEST_F(SignedUpdateRunTest, EitherOfTwoKeysMaySign) {
  keys_text_ = key_a_.line + ";" + key_b_.line;
  public_keys_ = keys_text_.c_str();
  const struct {
    const char *name;
    const minisign_peer::key_pair *key;
    std::vector<std::string> options;
    bool accepted;
  } cases[] = {
      {"old key A, prehashed", &key_a_, {}, true},
      {"new key B, prehashed", &key_b_, {}, true},
      {"new key B, legacy algorithm", &key_b_, {"-l"}, true},
      {"key C", &key_c_, {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_old_build();
    ::unlink((executables_ + "/client-1.1").c_str());
    serve("client-1.1", new_build);
    publish(list_line("client-1.1", new_build) + list_line("client-1.0", old_build), *c.key,
            c.options);
    log_capture log;
    EXPECT_EQ(run(), c.accepted ? 1 : 0);
    EXPECT_EQ(log.text().find("signed by key " + key_id(*c.key)) != std::string::npos, c.accepted)
        << log.text();
    EXPECT_EQ(path_exists(executables_ + "/client-1.1"), c.accepted);
  }
}

// The build's key is the launcher's: a broken one refuses every list rather
// than taking it unsigned; no key at all takes it unsigned and says so.
TEST_F(SignedUpdateRunTest, BrokenKeyRefusesAndNoKeySaysSo) {
  install_old_build();
  serve("client-1.1", new_build);
  serve(list_name, compress_text(list_line("client-1.1", new_build, std::string(20, 'a')), true));
  public_keys_ = "RWnot-a-key";
  {
    log_capture log;
    EXPECT_EQ(run(), 0);
    EXPECT_NE(log.text().find("Update list 'manifest_linux32_executables.txt.gz' refused: this "
                              "launcher's update key is malformed.\n" +
                              std::string(abort_line)),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(path_exists(executables_ + "/client-1.1"));
  }
  public_keys_ = nullptr;
  log_capture log;
  EXPECT_EQ(run(), 1);
  EXPECT_NE(log.text().find("This launcher was built without an update key: update signatures "
                            "are not checked.\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read_file(executables_ + "/client-1.1"), new_build);
}

TEST(ListTimestampFileTest, LoadsWhatWasSavedAndTellsMissingFromDamaged) {
  temp_dir dir;
  const std::string path = dir / "sub/list_timestamp.txt";
  uint64_t value = 7;
  EXPECT_EQ(load_list_timestamp(path.c_str(), &value), 0);
  ASSERT_EQ(save_list_timestamp(path.c_str(), (dir / "sub/list_timestamp.tmp").c_str(),
                                9999999999999999999ull),
            1);
  EXPECT_EQ(load_list_timestamp(path.c_str(), &value), 1);
  EXPECT_EQ(value, 9999999999999999999ull);
  EXPECT_FALSE(path_exists(dir / "sub/list_timestamp.tmp"));
  for (const char *damaged : {"", "12x\n", "-5\n", "99999999999999999999\n"}) {
    SCOPED_TRACE(damaged);
    write_file(path, damaged);
    EXPECT_EQ(load_list_timestamp(path.c_str(), &value), -1);
  }
  const std::string digest = sha256_hex("list");
  list_record record;
  record.timestamp = 1700000000;
  record.digest = digest;
  ASSERT_EQ(save_list_record(path.c_str(), (dir / "sub/list_timestamp.tmp").c_str(), record), 1);
  EXPECT_EQ(read_file(path), "1700000000 " + digest + "\n");
  list_record back;
  EXPECT_EQ(load_list_record(path.c_str(), &back), 1);
  EXPECT_EQ(back.timestamp, 1700000000u);
  EXPECT_EQ(back.digest, digest);
  write_file(path, "1700000000\n");
  EXPECT_EQ(load_list_record(path.c_str(), &back), 1);
  EXPECT_EQ(back.timestamp, 1700000000u);
  EXPECT_EQ(back.digest, "");
  std::string upper = digest;
  upper[0] = 'A';
  upper[1] = 'B';
  for (const std::string &damaged :
       {std::string("1700000000 \n"), "1700000000 " + digest.substr(1) + "\n",
        "1700000000  " + digest + "\n", "1700000000 " + digest + " x\n",
        "1700000000 " + upper + "\n", " " + digest + "\n"}) {
    SCOPED_TRACE(damaged);
    write_file(path, damaged);
    EXPECT_EQ(load_list_record(path.c_str(), &back), -1);
  }
  // The updater's own files are never list names.
  EXPECT_FALSE(ketu_is_safe_name(list_timestamp_file));
  EXPECT_FALSE(ketu_is_safe_name(list_timestamp_temporary));
}

}  // namespace
