// file_transfer: one file of the update list, fetched into the temporary
// download file. It owns the temporary file's bytes and their resume record
// for the time of the transfer, the validator the bytes came with, the
// streaming SHA-256 and the attempts (through the run's transfer_runner).
// This is where a download resumes.
//
// Resume. Beside the temporary file a small record (its name +
// resume_record_suffix) names the bytes the file holds: the entry (name,
// listed size, listed digest) and the validator of the answer they came from
// (a strong ETag, else Last-Modified; answer_rule.h). The record is written,
// on disk, when a 200 for the whole file at its listed size begins, before
// its first byte. A later attempt for the same entry, in this run or a later
// one, asks only for the rest, with If-Range, and appends only a 206 of the
// same version (the downloader's answer rule). The file is started again from
// byte 0 when there is no record, a record of another entry, one without a
// validator (an answer without one, a chunked or wrongly sized answer, a
// record of an older launcher), or when the server does not give the rest as
// asked. The size and SHA-256 checks cover the whole file in any case.
//
// After a failure the server stated (a status, a wrong size or digest) both
// the file and the record are emptied; after a network failure they are kept
// for the next attempt or the next run.
//
// Files: only regular files of this user with one name are read, cut or
// written (a planted link, FIFO or hard link is refused). Threads: the
// updater thread alone; the callbacks run on it, inside fetch().
#ifndef VIRELAN_UPDATER_FILE_TRANSFER_H
#define VIRELAN_UPDATER_FILE_TRANSFER_H

#include <string>

#include "updater/file_manifest.h"
#include "updater/transfer.h"
#include "updater/update_source.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

class file_transfer {
 public:
  using message_function = void (*)(void *user, const char *text);
  using progress_function = void (*)(void *user, long long received, long long total);

  // The resume record's name: the temporary file's with this added.
  static constexpr const char *resume_record_suffix = ".part";
  // A resume record holds a few short lines (its text is at most about 6300
  // characters): far below this. A larger file is not one of ours and is not
  // read past this; the download starts afresh.
  static constexpr int resume_record_limit = 8192;

  // `temp_path` and `entry` belong to the caller and outlive the transfer.
  file_transfer(const char *temp_path, const ketu_file_entry &entry, bool check_sha256);
  ~file_transfer();
  file_transfer(const file_transfer &) = delete;
  file_transfer &operator=(const file_transfer &) = delete;

  // Fetches the entry from `server_path` on `source` into the temporary
  // file, resuming what it holds of the entry, with the runner's attempts.
  // True when a whole answer arrived (verify() says whether it is the file).
  // Bytes held from another source are resumed only when that source's
  // validator matches (If-Range); otherwise the file starts over.
  bool fetch(transfer_runner &runner, const update_source &source, const char *server_path);
  // Checks the temporary file against the entry (its size, and with
  // check_sha256 its SHA-256) and flushes it to disk. True when it may take
  // the entry's name.
  bool verify();
  // After a failed fetch or verify: keeps the bytes and their record when a
  // network failure cut them (another attempt may resume), else empties both.
  void keep_or_discard(bool cut_by_network);
  // The file took its name: the record goes.
  void installed();

  // The temporary file's and the record's paths.
  static std::string record_path(const char *temp_path, bool temporary = false);

  message_function message = nullptr;
  void *message_user = nullptr;
  progress_function progress = nullptr;
  void *progress_user = nullptr;
  bool verbose = false;

 private:
  static void on_progress(void *self, long long received, long long total);
  static void on_block(void *self, long long offset, const char *data, int length);
  static int on_answer(void *self, long long offset);
  transfer_runner::outcome attempt(transfer_runner &runner, const update_source &source,
                                   const char *server_path, const vorn_transfer_deadline &deadline);
  // Looks at what the temporary file holds: sets resume_from_ and validator_
  // to resume it, or empties it.
  void prepare_resume();
  // The temporary file's size when it holds a usable prefix of the entry.
  long long partial_size() const;
  // The temporary file's size, whatever it holds.
  long long held_bytes() const;
  // Empties the temporary file and removes the record.
  void discard_partial();
  // Writes the record for the bytes an answer with `validator` begins.
  void write_record(const char *validator);
  void empty_temp_file();
  int digest_file_prefix(long long end);
  void report(const char *text) const;

  const char *temp_path_;
  const ketu_file_entry &entry_;
  bool check_sha256_;
  transfer_runner *runner_ = nullptr;
  class vorn_http_downloader *downloader_ = nullptr;
  long long resume_from_ = 0;
  std::string validator_;
  // The SHA-256 of the temporary file's first hashed_to_ bytes (check_sha256
  // only); digest_ok_ cleared when the file could not be read back.
  EVP_MD_CTX *digest_ = nullptr;
  long long hashed_to_ = 0;
  bool digest_ok_ = false;
};

// Opens `path` without following a link and without blocking on a FIFO; -1
// unless it is a regular file of this user with a single name, so that no
// file planted under our name (a link to the player's documents, a hard link,
// a FIFO) is ever read, cut or written.
int open_own_file(const char *path, int flags);

#endif  // VIRELAN_UPDATER_FILE_TRANSFER_H
