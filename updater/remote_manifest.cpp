#include "updater/remote_manifest.h"

#include <cstdio>

#include "http/http_downloader.h"
#include "support/debug_log.h"

namespace {
constexpr int module_updater = 12;
constexpr int inflate_block_size = 65536;

void report(const char *text) { debug_message(text, 2, module_updater); }
}  // namespace

http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data() { clear(); }

void http_fetch_remote_manifest_data::clear() {
  ketu_free_entry_list(head);
  head = nullptr;
  tail = &head;
  count = 0;
}

int http_fetch_remote_manifest_data::fetch(const char *host, int port, int use_tls,
                                           const char *path) {
  clear();
  line.clear();
  stream_ended_ = 0;
  inflate_failed_ = 0;
  gzip_ = 0;
  members_ = 0;
  rest_ignored_ = 0;
  list_refused_ = 0;
  inflated_bytes_ = 0;
  body_bytes_ = 0;
  stream = z_stream{};
  // 15 + 32: a 32 KiB window and automatic recognition of a gzip or zlib header.
  if (inflateInit2(&stream, 47) != Z_OK) return -1;

  int ok;
  {
    vorn_http_downloader downloader;
    downloader.progress_callback = progress_forwarder;
    downloader.data_callback = download_data_callback;
    downloader.callback_user = this;
    downloader.maximum_size = maximum_compressed_bytes;
    downloader.deadline = deadline;
    downloader.set_connection(host, port, use_tls);
    ok = downloader.download(host, path);
    network_failure = !ok && downloader.failure == vorn_http_downloader::failed_network;
  }
  inflateEnd(&stream);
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
  if (!ok) {
    clear();
    return -1;
  }
  return count;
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
  static thread_local char output[inflate_block_size];
  for (;;) {
    if (stream_ended_ && !start_next_member()) return 1;
    stream.next_out = reinterpret_cast<Bytef *>(output);
    stream.avail_out = sizeof output;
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
    int produced = static_cast<int>(sizeof output - stream.avail_out);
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
        clear();
        return 0;
      }
      if (!feed_text(output, produced)) return 0;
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
  if (received == total) f->feed_text("\n", 1);
  if (f->progress_callback != nullptr) f->progress_callback(f->progress_user, received, total);
}

int http_fetch_remote_manifest_data::feed_text(const char *text, int length) {
  if (list_refused_) return 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] != '\n') {
      line.append_char(text[i]);
      continue;
    }
    // A CR before the line feed ends the line too (CR LF line ends); kept, it
    // would end the last field, the name, which the manifest cannot hold.
    if (line.length > 0 && line.length < bounded_text::full && line.text[line.length - 1] == '\r')
      line.text[--line.length] = '\0';
    ketu_file_entry *entry = nullptr;
    if (!parse_manifest_line("downloaded data", line.c_str(), &entry)) {
      clear();
      line.clear();
      list_refused_ = 1;
      return 0;
    }
    line.clear();
    if (entry == nullptr) continue;
    if (count >= maximum_entries) {
      ketu_free_entry_list(entry);
      char message[200];
      std::snprintf(message, sizeof message,
                    "Error in http_fetch_remote_manifest_data::feed_text(), more than %d entries, "
                    "list refused.",
                    maximum_entries);
      report(message);
      clear();
      list_refused_ = 1;
      return 0;
    }
    *tail = entry;
    tail = &entry->next;
    ++count;
  }
  return 1;
}
