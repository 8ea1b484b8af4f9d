#include "updater/remote_manifest.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "http/http_downloader.h"
#include "support/debug_log.h"
#include "support/text_utilities.h"
#include "updater/list_directives.h"

namespace {
// Inflated text per inflate() call: large enough that the per-call overhead
// and the line left over at a block's end are small against the block.
constexpr int inflate_block_size = 256 * 1024;

// Blocks in flight between the threads: enough that neither waits on the
// other's short stalls, 1 MiB in all.
constexpr int queued_blocks = 4;

void report(const char *text) { debug_message(text, 2, module_updater); }
}  // namespace

// The hand-over of inflated text: a fixed set of blocks that the receiving
// thread fills (take_empty, then post) and the parser thread empties in the
// order they were posted (run), giving each back. finish() lets the parser
// empty what is left, ends it and waits for it. Without a parser thread
// (start() failed) nothing is queued: the caller parses itself.
class http_fetch_remote_manifest_data::text_queue {
 public:
  struct block {
    char *text;
    int length;
  };

  text_queue() = default;
  ~text_queue() { finish(); }
  text_queue(const text_queue &) = delete;
  text_queue &operator=(const text_queue &) = delete;

  // Makes the blocks and starts the parser: 1 when it runs.
  int start(http_fetch_remote_manifest_data *list) {
    for (int i = 0; i < queued_blocks; ++i) {
      char *text = new (std::nothrow) char[inflate_block_size];
      if (text == nullptr) return 0;
      blocks_.emplace_back(text);
      empty_.push_back(text);
    }
    try {
      parser_ = std::thread([this, list] { run(list); });
    } catch (const std::system_error &) {
      return 0;
    }
    return 1;
  }
  bool running() const { return parser_.joinable(); }

  // An empty block of inflate_block_size bytes, once one is free.
  char *take_empty() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !empty_.empty(); });
    char *text = empty_.back();
    empty_.pop_back();
    return text;
  }
  void give_back(char *text) {
    std::lock_guard<std::mutex> lock(mutex_);
    empty_.push_back(text);
    changed_.notify_all();
  }
  void post(char *text, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    full_.push_back({text, length});
    changed_.notify_all();
  }
  // Lets the parser finish what was posted and waits for its end.
  void finish() {
    if (!parser_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      changed_.notify_all();
    }
    parser_.join();
  }

 private:
  void run(http_fetch_remote_manifest_data *list) {
    for (;;) {
      block next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty() || finished_; });
        if (full_.empty()) return;
        next = full_.front();
        full_.pop_front();
      }
      // After a refusal the rest is only drained.
      if (!list->list_refused_.load()) list->feed_text(next.text, next.length);
      give_back(next.text);
    }
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::thread parser_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::vector<char *> empty_;
  std::deque<block> full_;
  bool finished_ = false;
};

void ketu_list_entry::digest_text(char *out) const {
  const auto *digest = reinterpret_cast<const unsigned char *>(this + 1);
  if (digest_packed) {
    write_lower_hex(digest, digest_length / 2u, out);
  } else {
    std::memcpy(out, digest, digest_length);
  }
  out[digest_length] = '\0';
}

std::string ketu_list_entry::digest() const {
  std::string text(digest_length, '\0');
  digest_text(&text[0]);
  return text;
}

ketu_file_entry *ketu_list_entry::make_file_entry() const {
  return ketu_file_entry::create(name(), digest().c_str(), size);
}

http_fetch_remote_manifest_data::http_fetch_remote_manifest_data() = default;
http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data() { clear(); }

void http_fetch_remote_manifest_data::clear() {
  // The entries live in the arena; their destructors own nothing there.
  arena_.give_back_all();
  head = nullptr;
  tail = &head;
  count = 0;
}

int http_fetch_remote_manifest_data::begin_body() {
  clear();
  line.clear();
  stream_ended_ = 0;
  inflate_failed_ = 0;
  gzip_ = 0;
  members_ = 0;
  rest_ignored_ = 0;
  list_refused_ = 0;
  refused_names = 0;
  directive_lines.clear();
  directives_overflowed = 0;
  inflated_bytes_ = 0;
  body_bytes_ = 0;
  stream = z_stream{};
  queue_.reset(new (std::nothrow) text_queue);
  if (queue_ == nullptr) return 0;
  // Without a second thread (or its blocks) this thread parses: slower, the
  // same list.
  if (!queue_->start(this)) queue_.reset(new (std::nothrow) text_queue);
  if (queue_ == nullptr) return 0;
  // 15 + 32: a 32 KiB window and automatic recognition of a gzip or zlib header.
  if (inflateInit2(&stream, 47) != Z_OK) {
    queue_.reset();
    return 0;
  }
  return 1;
}

int http_fetch_remote_manifest_data::fetch(const char *host, int port, int use_tls,
                                           const char *path) {
  etag[0] = last_modified[0] = '\0';
  if (!begin_body()) return -1;
  int ok;
  int unchanged = 0;
  {
    vorn_http_downloader downloader;
    downloader.progress_callback = progress_forwarder;
    downloader.data_callback = download_data_callback;
    downloader.callback_user = this;
    downloader.maximum_size = maximum_compressed_bytes;
    downloader.deadline = deadline;
    downloader.if_none_match = if_none_match;
    downloader.if_modified_since = if_modified_since;
    downloader.set_connection(host, port, use_tls);
    ok = downloader.download(host, path);
    unchanged = ok && downloader.not_modified;
    network_failure = !ok && downloader.failure == vorn_http_downloader::failed_network;
    retry_after_seconds = downloader.retry_after_seconds;
    std::snprintf(etag, sizeof etag, "%s", downloader.etag);
    std::snprintf(last_modified, sizeof last_modified, "%s", downloader.last_modified);
  }
  if (unchanged) {
    // No body came: nothing was inflated or parsed.
    end_body(0);
    return not_modified;
  }
  return end_body(ok);
}

int http_fetch_remote_manifest_data::read_kept(body_source source, void *user) {
  if (!begin_body()) return -1;
  std::unique_ptr<char[]> block(new (std::nothrow) char[vorn_http_downloader::block_size]);
  int ok = block != nullptr;
  long long read = 0;
  while (ok) {
    const int n = source(user, block.get(), vorn_http_downloader::block_size);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    read += n;
    // The limit a download has, so a kept copy never holds more than one.
    if (read > maximum_compressed_bytes || !download_data_callback(this, block.get(), n)) ok = 0;
  }
  return end_body(ok);
}

int http_fetch_remote_manifest_data::end_body(int ok) {
  inflateEnd(&stream);
  // The parser's entries and verdict are this thread's from here on.
  queue_->finish();
  if (ok && !stream_ended_) {
    // The body ended inside the compressed stream: part of the list is missing.
    report("Error in http_fetch_remote_manifest_data::fetch(), compressed list ended early.");
    ok = 0;
  }
  // A last line without a line feed, when no length told the forwarder that
  // everything had arrived.
  if (ok && line.length > 0) feed_text("\n", 1);
  if (ok && list_refused_) {
    // Reported where it was found; a list that does not read whole is no list.
    report("Error in http_fetch_remote_manifest_data::fetch(), the list does not read as a list.");
    ok = 0;
  }
  queue_.reset();
  if (!ok) {
    clear();
    return -1;
  }
  return count;
}

int http_fetch_remote_manifest_data::deliver_text(const char *text, int length) {
  if (list_refused_.load()) return 0;
  if (queue_ == nullptr || !queue_->running()) return feed_text(text, length);
  char *block = queue_->take_empty();
  std::memcpy(block, text, static_cast<size_t>(length));
  queue_->post(block, length);
  return 1;
}

int http_fetch_remote_manifest_data::download_data_callback(void *self, const char *data,
                                                            int length) {
  auto *f = static_cast<http_fetch_remote_manifest_data *>(self);
  // The tap sees every byte as received, ignored ones too: a signature covers
  // the whole body.
  if (f->body_tap != nullptr && length > 0) f->body_tap(f->body_tap_user, data, length);
  if (f->rest_ignored_ || length <= 0) return 1;
  if (f->body_bytes_ == 0) f->gzip_ = static_cast<unsigned char>(data[0]) == 0x1f;
  f->body_bytes_ += length;
  f->stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
  f->stream.avail_in = static_cast<uInt>(length);
  return f->inflate_block();
}

int http_fetch_remote_manifest_data::start_next_member() {
  if (stream.avail_in == 0) return 0;
  // Only a gzip file goes on after its end; data after a zlib stream is
  // ignored.
  if (!gzip_ || inflateReset2(&stream, 31) != Z_OK) {
    rest_ignored_ = 1;
    return 0;
  }
  stream_ended_ = 0;
  return 1;
}

int http_fetch_remote_manifest_data::inflate_block() {
  const uInt output_size = inflate_block_size;
  const bool queued = queue_ != nullptr && queue_->running();
  // Without a parser thread, one block of our own.
  if (!queued && own_block_ == nullptr) {
    own_block_.reset(new (std::nothrow) char[inflate_block_size]);
    if (own_block_ == nullptr) return 0;
  }
  for (;;) {
    if (stream_ended_ && !start_next_member()) return 1;
    // The parser refused the list: nothing more is worth receiving.
    if (list_refused_.load()) return 0;
    char *const output = queued ? queue_->take_empty() : own_block_.get();
    // Gives the block back on every way out but the hand-over.
    struct unused_block {
      text_queue *queue;
      char *text;
      ~unused_block() {
        if (queue != nullptr && text != nullptr) queue->give_back(text);
      }
    } unused{queued ? queue_.get() : nullptr, output};
    stream.next_out = reinterpret_cast<Bytef *>(output);
    stream.avail_out = output_size;
    int r = inflate(&stream, Z_NO_FLUSH);
    if (r == Z_BUF_ERROR) return 1;
    if (r != Z_OK && r != Z_STREAM_END) {
      // After a whole member, bytes that are no gzip header (padding, a
      // signature) end the list, as gzip -dc ignores them.
      if (members_ > 0 && r == Z_DATA_ERROR && stream.total_in <= 2 && stream.total_out == 0) {
        report(
            "Warning in http_fetch_remote_manifest_data::download_data_callback(), data after "
            "the last gzip member ignored.");
        stream_ended_ = 1;
        rest_ignored_ = 1;
        return 1;
      }
      report(
          "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate "
          "failed?");
      inflate_failed_ = 1;
      return 0;
    }
    int produced = static_cast<int>(output_size - stream.avail_out);
    if (produced > 0) {
      if (inflated_bytes_ == 0 && produced >= 2 && static_cast<unsigned char>(output[0]) == 0x1f &&
          static_cast<unsigned char>(output[1]) == 0x8b) {
        report(
            "Error in http_fetch_remote_manifest_data::download_data_callback(), the list is "
            "compressed twice (a gzip file inside the gzip stream).");
        list_refused_ = 1;
        return 0;
      }
      inflated_bytes_ += produced;
      if (inflated_bytes_ > maximum_inflated_bytes) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Error in http_fetch_remote_manifest_data::download_data_callback(), the "
                      "list inflates to more than %lld bytes, refused.",
                      maximum_inflated_bytes);
        report(text);
        list_refused_ = 1;
        return 0;
      }
      if (queued) {
        queue_->post(output, produced);
        unused.text = nullptr;
      } else if (!feed_text(output, produced)) {
        return 0;
      }
    }
    if (r == Z_STREAM_END) {
      stream_ended_ = 1;
      ++members_;
      continue;
    }
    // All input used and the output not full: inflate has nothing more now.
    if (stream.avail_in == 0 && stream.avail_out > 0) return 1;
  }
}

void http_fetch_remote_manifest_data::progress_forwarder(void *self, long long received,
                                                         long long total) {
  auto *f = static_cast<http_fetch_remote_manifest_data *>(self);
  if (received == total) f->deliver_text("\n", 1);
  if (f->progress_callback != nullptr) f->progress_callback(f->progress_user, received, total);
}

int http_fetch_remote_manifest_data::feed_text(const char *text, int length) {
  if (list_refused_) return 0;
  const char *p = text;
  const char *const end = text + length;
  while (p < end) {
    const char *feed =
        static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *run_end = feed != nullptr ? feed : end;
    // The line holds at most 5999 characters; the rest of a longer line is
    // dropped, as appending it would.
    const long room = bounded_text::capacity - 1 - line.length;
    if (room > 0) {
      const long taken = run_end - p < room ? run_end - p : room;
      std::memcpy(line.text + line.length, p, static_cast<size_t>(taken));
      line.length += static_cast<int>(taken);
      line.text[line.length] = '\0';
    }
    if (feed == nullptr) break;
    p = feed + 1;
    // A CR before the line feed ends the line too (CR LF line ends); kept, it
    // would end the last field, the name, which the manifest cannot hold.
    if (line.length > 0 && line.text[line.length - 1] == '\r') line.text[--line.length] = '\0';
    const int taken = take_line(line.c_str(), line.length);
    line.clear();
    if (!taken) return 0;
  }
  return 1;
}

int http_fetch_remote_manifest_data::take_line(const char *text, int length) {
  manifest_line_fields fields;
  const int read = parse_manifest_fields("downloaded data", text, &fields);
  if (read == 2) {
    if (is_list_directive(text, static_cast<size_t>(length))) keep_directive(text, length);
    return 1;
  }
  if (read == 1 && !accept_name(fields, text, length)) return 1;
  if (read == 1 && count >= maximum_entries) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "Error in http_fetch_remote_manifest_data::feed_text(), more than %d entries, "
                  "list refused.",
                  maximum_entries);
    report(message);
  }
  ketu_list_entry *entry = nullptr;
  if (read == 1 && count < maximum_entries) entry = make_entry(fields);
  if (entry == nullptr) {
    clear();
    list_refused_ = 1;
    return 0;
  }
  *tail = entry;
  tail = &entry->next;
  ++count;
  return 1;
}

void http_fetch_remote_manifest_data::keep_directive(const char *text, int length) {
  if (directive_lines.size() == list_directive_limits::maximum_lines) {
    directives_overflowed = 1;
    return;
  }
  directive_lines.emplace_back(text, static_cast<size_t>(length));
}

ketu_list_entry *http_fetch_remote_manifest_data::make_entry(const manifest_line_fields &fields) {
  const size_t digest_length = static_cast<size_t>(fields.digest_length);
  // The manifest's line limit keeps a digest far below the header's 65535.
  if (digest_length > UINT16_MAX) return nullptr;
  // Digests up to 128 digits (SHA-512's) are packed; longer ones are kept as
  // text, as are digests that are not lower-case hex.
  unsigned char bytes[64];
  const int packed = digest_length % 2 == 0 && digest_length <= 2 * sizeof bytes &&
                     pack_lower_hex(fields.digest, digest_length, bytes);
  const size_t digest_bytes = packed ? digest_length / 2 : digest_length;
  const size_t name_length = std::strlen(fields.name);
  void *place = arena_.allocate(sizeof(ketu_list_entry) + digest_bytes + name_length + 1,
                                alignof(ketu_list_entry));
  if (place == nullptr) return nullptr;
  auto *entry = static_cast<ketu_list_entry *>(place);
  entry->next = nullptr;
  entry->size = fields.size;
  entry->digest_length = static_cast<uint16_t>(digest_length);
  entry->digest_packed = static_cast<uint8_t>(packed);
  char *digest = reinterpret_cast<char *>(entry + 1);
  std::memcpy(digest, packed ? reinterpret_cast<const char *>(bytes) : fields.digest, digest_bytes);
  std::memcpy(digest + digest_bytes, fields.name, name_length + 1);
  return entry;
}

int http_fetch_remote_manifest_data::accept_name(const manifest_line_fields &fields,
                                                 const char *text, int length) {
  // The name is the end of the line; measured in the line itself, a NUL byte
  // that cut the parsed text short still counts.
  const size_t offset = static_cast<size_t>(fields.name - text);
  const size_t name_length = static_cast<size_t>(length) - offset;
  const char *refusal = ketu_name_refusal(fields.name, name_length);
  if (refusal == nullptr &&
      !ketu_line_fits_manifest(static_cast<size_t>(fields.digest_length), fields.size, name_length))
    refusal = "its manifest line would be longer than the manifest can hold";
  if (refusal == nullptr) return 1;
  ++refused_names;
  bounded_text message;
  message.append("Refusing unsafe file name '");
  message.append(fields.name);
  message.append("' from the update list.");
  report(message.c_str());
  bounded_text why;
  why.append("File name refused: ");
  why.append(refusal);
  why.append(".");
  report(why.c_str());
  return 0;
}
