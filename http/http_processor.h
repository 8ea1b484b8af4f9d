// vorn_http_data_processor_oline: the HTTP/1.x engine of one connection, for
// both sides of the exchange. It never touches a socket. It composes outgoing
// messages (requests on the client side, responses on the server side) into
// its own byte queue `tx_queue`, which the owner drains with get_tx_data() and
// writes to the socket, and it parses whatever blocks the owner hands to
// receive_all(), reporting through five callbacks.
//
// Which side it plays follows from what the owner calls: starting a request
// (start_http_GET, _HEAD, _POST) sets `client_mode`, and a processor that never
// started one reads requests and is answered with send_response*().
//
// Callbacks: each gets the processor and `user_data` first. Data may arrive in
// pieces of any size, split anywhere; message_received() comes exactly once
// per message, at the end of its header section and before any body byte, and
// message_complete() exactly once after the last body byte (never for a body
// that runs until the connection closes, unless the owner reports the close
// with connection_closed()). A result of 0 from message_received,
// message_complete or content_data_received refuses the message: the
// processor sets `failed` and stops. A callback that is needed but absent
// counts as a refusal. Callbacks may read the received fields and may start a
// response, but must not destroy the processor.
//
// Ownership: the processor owns its queue and both cookie lists; it never
// dereferences `user_data`. Threads: one thread at a time, no locks. The
// queue's buffers come from the process-wide pool (see socket_data_queue.h).
//
// Limits that hold whatever a peer sends: a line is assembled into a 6000-byte
// bounded_text and cut at 5999 characters; every received text field is cut to
// its size, except the validators and a request's range and conditions, which
// are dropped whole rather than read cut (see there); a Content-Length or chunk size beyond the
// range of int is refused as malformed; the processor buffers nothing but that one line. A header
// section (with the empty lines before it) larger than
// maximum_header_section_bytes or of more than maximum_header_lines lines
// fails the message, and each kind of header warning is written at most once
// per message, so a flood of header lines costs neither time nor log space.
// A Content-Length with anything but blanks after its digits, two
// Content-Length lines that disagree, or a second Content-Range line make the
// message malformed.
//
// Framing is read as strictly as RFC 9112 asks, so that no other reader of
// the same bytes finds a different message in them: a line ends at CR LF or
// at a bare LF, and a CR without its LF or a NUL in a head or a chunk line,
// a blank between a field name and its colon, a folded line after a field
// this reader interprets, or a Transfer-Encoding other than the one coding
// "chunked" make the message malformed (a client fails, a server answers 400
// and closes). So no body is ever delivered in a coding other than chunked,
// and a request body always has a length or chunks.
#ifndef VIRELAN_HTTP_HTTP_PROCESSOR_H
#define VIRELAN_HTTP_HTTP_PROCESSOR_H

#include <cstddef>

#include "net/socket_data_queue.h"
#include "support/bounded_text.h"

class vorn_http_data_processor_oline;

// One cookie, received (Cookie: lines) or to send (Set-Cookie: lines); linked
// into one of the processor's two lists, which own their records.
struct vorn_http_cookie {
  vorn_http_cookie *next = nullptr;
  int secure = 0;
  int max_age = 0;
  char key[64] = {};
  char domain[64] = {};
  char value[256] = {};

  // Each: null empties the field (1); a text that fits is copied (1); a text
  // too long leaves the field unchanged, reports it and gives 0.
  int set_key(const char *text);
  int set_domain(const char *text);
  int set_value(const char *text);
  // Sets the processor's `cookie_prefix` under the same rule (31 characters).
  static int set_cookie_prefix(vorn_http_data_processor_oline *processor, const char *text);
};

// The owner's callbacks; see the file comment for what their results mean.
typedef void (*vorn_http_close_callback)(vorn_http_data_processor_oline *processor,
                                         void *user_data);
typedef int (*vorn_http_message_callback)(vorn_http_data_processor_oline *processor,
                                          void *user_data);
// A block of incoming body bytes (length at least 1), chunk framing removed.
// The bytes are the owner's own block and valid only during the call.
typedef int (*vorn_http_data_callback)(vorn_http_data_processor_oline *processor, void *user_data,
                                       const char *data, int length);
// Fills up to `maximum` outgoing body bytes into `buffer`: the count (1..maximum),
// 0 for none available now, -1 for the end of the body, below -1 for an error.
typedef int (*vorn_http_tx_callback)(vorn_http_data_processor_oline *processor, void *user_data,
                                     char *buffer, int maximum);

// Content-type codes of received and sent messages: the one table of them,
// with each code's value and the name that Content-Type carries. The values
// are fixed. Anything else is http_content_other (99), sent as
// "binary/unknown".
#define VIRELAN_HTTP_CONTENT_TYPES(X)                                      \
  X(http_content_text_plain, 1, "text/plain")                              \
  X(http_content_text_html, 2, "text/html")                                \
  X(http_content_form_urlencoded, 10, "application/x-www-form-urlencoded") \
  X(http_content_xml, 11, "application/xml")                               \
  X(http_content_rss_xml, 12, "application/rss+xml")                       \
  X(http_content_json, 13, "application/json")                             \
  X(http_content_octet_stream, 14, "application/octet-stream")

enum vorn_http_content_type {
#define VIRELAN_HTTP_CONTENT_TYPE_CONSTANT(name, code, text) name = code,
  VIRELAN_HTTP_CONTENT_TYPES(VIRELAN_HTTP_CONTENT_TYPE_CONSTANT)
#undef VIRELAN_HTTP_CONTENT_TYPE_CONSTANT
      http_content_other = 99,
};

// The value's first token (cut at a blank, ";" or tab) compared ignoring ASCII
// case with the known names; 99 for anything else.
int content_type_code_of(const char *value);
// The name of a code; "binary/unknown" for codes without one.
const char *content_type_name_of(int code);

class vorn_http_data_processor_oline {
 public:
  // Real servers and CDNs send a few KiB of header lines (nginx refuses a
  // request head above 32 KiB); 256 KiB leaves room for any of them and ends
  // an endless header section after a moment's work.
  static constexpr int maximum_header_section_bytes = 256 * 1024;
  // A few dozen lines is usual; many Set-Cookie lines stay far below this.
  static constexpr int maximum_header_lines = 1000;

  vorn_http_data_processor_oline();
  ~vorn_http_data_processor_oline();
  vorn_http_data_processor_oline(const vorn_http_data_processor_oline &) = delete;
  vorn_http_data_processor_oline &operator=(const vorn_http_data_processor_oline &) = delete;

  // --- Composing (request writer and shared lines) ---

  // Stores the Basic credentials (null is the empty text). A value of 64
  // characters or more is cut to 63 and reported; the result is then 0.
  int set_credentials(const char *user, const char *password_text);
  // 1 when no new outgoing message may be started now.
  int refuse_new_message(const char *operation);
  // Queues "GET <escaped path> HTTP/1.1" and its header lines. 1 when queued.
  int start_http_GET(const char *host_text, const char *path_text);
  // Like GET with the path unescaped; the response will have no body.
  int start_http_HEAD(const char *host_text, const char *path_text);
  // Queues a POST with a body of `length` bytes (0 none, -1 unknown) pulled from
  // content_body_get_tx_data; returns fill_content_body().
  int start_http_POST(const char *host_text, const char *path_text, int type_code, int length);
  // Appends the length line, Authorization, Accept-Encoding, Expect and
  // Connection lines (requests) or the length and Connection lines (responses).
  void write_header_lines(bounded_text &text, int is_request, int length);
  const char *version_name() const;
  // Pulls outgoing body bytes into the queue. 1 on success or when nothing is
  // pending, 0 on failure.
  int fill_content_body();
  // Copies up to `length` queued outgoing bytes into `buffer`: the count, 0 when
  // there is nothing to send now, -1 when refused (failed, or a body failure).
  int get_tx_data(char *buffer, int length);

  // --- Reading ---

  // Hands a received block to the reader: 1 when all of it was consumed, 0 when
  // input is now discarded (a 400 was queued; server side), -1 on failure.
  int receive_all(const char *data, int length);
  // One step of receive_all: the length of the prefix consumed, or -1.
  int receive(const char *data, int length);
  // 0 accepted, 1 bad, 2 questionable (tolerated by a client, 400 on a server).
  int header_line_parse(const char *text);
  // The part of header_line_parse for a line after the first; same results.
  // It checks the line's shape, then interpret_field reads the fields this
  // reader knows from the name's `name_length` characters at `text` and the
  // value (null when empty).
  int parse_field_line(const char *text);
  int interpret_field(const char *text, size_t name_length, const char *value);
  // One reader per field interpret_field knows, with the field line `text`
  // and its value (null when empty); same results.
  int read_content_length_field(const char *text, const char *value);
  int read_content_range(const char *text, const char *value);
  int read_content_type(const char *text, const char *value);
  int read_connection(const char *text, const char *value);
  int read_expect(const char *text, const char *value);
  int read_transfer_encoding(const char *text, const char *value);
  int read_host(const char *text, const char *value);
  int read_cookie(const char *text, const char *value);
  int read_etag(const char *text, const char *value);
  int read_last_modified(const char *text, const char *value);
  int read_retry_after(const char *text, const char *value);
  int read_location(const char *text, const char *value);
  int read_range(const char *text, const char *value);
  int read_if_range(const char *text, const char *value);
  int read_if_none_match(const char *text, const char *value);
  int read_if_modified_since(const char *text, const char *value);
  int try_extract_http_version_number(const char *word);
  int parse_status_line(const char *text);
  int parse_request_line(const char *text);
  int message_has_body();
  int headers_complete();

  // --- Server side and cookies ---

  // A status that never has content (1xx, 204, 304) is answered with neither
  // Content-Type nor a length line, and no body is pulled, whatever `length`
  // says: a 304 names no length of its own, and a length line on it would
  // have to be the one of the 200 it stands for.
  int send_response(int status, int type_code, int length, const char *reason_text);
  int send_response_100();
  int send_response_301(const char *location);
  int send_response_400(const char *reason_text);
  int send_response_413(const char *reason_text);
  int send_response_415(const char *reason_text);
  int send_response_501();

  void set_cookie(const char *key, const char *value, const char *domain, int max_age, int secure);
  void expire_cookie(const char *key, const char *domain);
  void add_received_cookie(const char *key, const char *value);
  // The value of the first cookie of the list whose key is the same word, or null.
  const char *find_received_cookie(const char *key);
  const char *find_cookie_to_send(const char *key);
  void remove_received_cookie(const char *key);
  // Stores the cookies of a Cookie: value; returns how many were stored.
  int parse_cookie_header(const char *value);
  void write_cookie_lines(bounded_text &text);

  // The owner saw the connection end: finishes a chunked body being sent and
  // completes an incoming body that runs until the close.
  void connection_closed();
  void close_connection_now();
  // The per-message reset of a first line, with line_count 0 and no header
  // section open.
  void reset_message_fields();
  // Writes a header warning ("Warning in ...::header_line_parse(), " + what +
  // line + after) unless one of the same `kind` (a bit) was already written
  // for this message.
  void header_warning(int kind, const char *what, const char *line, const char *after,
                      int category);

  // --- Fields: options (set by the owner before starting a message) ---
  int send_expect_100;
  int force_http_1_0;
  int allow_chunked_body;
  // Header lines, each ended by CR LF, that a request carries after its Host
  // line (a Range, a proxy's credentials); null for none. Not copied: the
  // text must live until the request was composed.
  const char *extra_request_lines;
  // The same for the next send_response (an ETag, a Last-Modified).
  const char *extra_response_lines;
  // --- State ---
  int failed;
  int discard_input;
  int client_mode;
  int tx_body_remaining;  // 0 none, -1 unknown length, else bytes still to pull
  int close_after_send;
  int close_after_receive;
  int close_requested;
  int tx_chunked;
  int rx_chunked;
  int chunk_state;  // 1 size line, 2 chunk data, 3 line end after the data
  int chunk_remaining;
  int in_body;
  int body_received;
  char sent_method[32];
  bounded_text line;
  int line_complete;
  int previous_byte;
  // 0, or why the line just assembled cannot be read (a line_fault_* value).
  int line_fault;
  static constexpr int line_fault_bare_cr = 1;
  static constexpr int line_fault_nul = 2;
  // --- The last received message (valid from its first line to the next) ---
  char version_text[32];
  int version_code;  // 10, 11, 0 (HTTP/0.x) or 20 (anything else)
  int expect_continue_received;
  char transfer_encoding[256];
  char content_type[64];
  int content_type_code;
  int status_code;  // 0 for a received request
  char reason[256];
  char method[32];
  char host[256];
  char path[256];  // without the leading "/"
  char query[256];
  int content_length;          // -1 when none was given
  char content_range[64];      // the Content-Range value as received, cut to fit
  int content_range_received;  // a Content-Range line was read, even an empty one
  // The answer's validators, as received, cut to fit. A value too long to
  // keep whole, or a second line of the field, leaves it empty: a resume is
  // checked against a validator only when it is certain.
  char etag[128];
  char last_modified[64];
  // A redirect's Location, kept as the validators are (whole, from its one
  // line): a signed CDN address with its query fits; a longer one is not
  // followed.
  char location[2048];
  // Retry-After in seconds (a delay in digits; a date is not read): -1 when
  // none was given or it could not be read.
  long long retry_after_seconds;
  // A request's range and conditions, as received, for a server that answers
  // them. As with the validators, a value too long to keep whole, or a second
  // line of the field, leaves it empty (with one warning); the field's bit in
  // `request_fields_seen` still says that it came, so that an unreadable
  // If-None-Match or If-Range is not taken for none.
  char range[64];           // a single range of two 19-digit offsets fits
  char if_range[128];       // an entity tag as long as `etag`, or a date
  char if_none_match[512];  // a handful of entity tags
  char if_modified_since[64];
  int request_fields_seen;
  static constexpr int request_field_range = 1;
  static constexpr int request_field_if_range = 2;
  static constexpr int request_field_if_none_match = 4;
  static constexpr int request_field_if_modified_since = 8;
  // The last header line was a field this reader interprets, so a folded line
  // after it would change a value already acted on.
  int last_field_interpreted;
  int line_count;
  int in_header_section;
  int header_bytes;  // bytes read in header mode since the last message ended
  int warned_kinds;  // header warnings already written for this message
  bounded_text first_line;
  // --- Owner's hooks ---
  void *user_data;
  vorn_http_close_callback close_connection;
  vorn_http_message_callback message_received;
  vorn_http_message_callback message_complete;
  vorn_http_data_callback content_data_received;
  vorn_http_tx_callback content_body_get_tx_data;
  // --- Credentials and cookies ---
  char user_name[64];
  char password[64];
  char cookie_prefix[32];
  vorn_http_cookie *received_cookies;
  vorn_http_cookie *cookies_to_send;
  vorn_socket_data_queue tx_queue;

 private:
  // Validator fields already seen in this message (1 ETag, 2 Last-Modified).
  int validator_lines_ = 0;
  // The end of a chunked body: the last chunk and the empty line that closes
  // its (empty) trailer section.
  static constexpr const char *last_chunk = "0\r\n\r\n";

  // Flags that composing a head may change; put back when the head is refused.
  struct saved_flags {
    int tx_chunked;
    int close_after_send;
    int close_after_receive;
  };
  saved_flags save_flags() const;
  // Appends a composed head to the queue; refuses (0) a head that was cut.
  int queue_head(bounded_text &text, const char *operation, const saved_flags &before);
  int assemble_line(const char *data, int length);
  // Finishing a message after a successful message_complete.
  void finish_message();
  // Calls message_complete and finishes the message; the receive() result for a
  // step that consumed `consumed` bytes.
  int complete_message(int consumed);
  // Passes body bytes on; 1 to go on, 0 when refused (failed set) or a callback
  // set `failed`. `*result` receives what receive() should return then.
  int deliver_body(const char *data, int length, int *result);
  int receive_header_mode(const char *data, int length);
  // A head that cannot be read: a client fails (-1); a server queues a 400,
  // closes after it and discards the rest of the input (0).
  int refuse_head();
  // The rest of receive_header_mode once a line is complete; `n` is what the
  // step consumed.
  int header_line_complete(int n);
  int receive_chunked(const char *data, int length);
  int parse_chunk_size_line(const char *text, int *size);
  // The lines of write_header_lines after the length line (and the flags
  // they set).
  void write_lines_after_length(bounded_text &text, int is_request, int length);
  // Keeps a request field's value under the rule of `range` and its kin.
  template <std::size_t N>
  int keep_request_field(char (&field)[N], const char *text, const char *value, int bit);
  // Composes a GET or HEAD request.
  int start_request(const char *operation, const char *verb, const char *host_text,
                    const char *path_text, int escape_path);
  int send_fixed_response(const char *operation, const char *status_part, const char *location,
                          int with_location);
  void store_cookie(vorn_http_cookie **list, const char *key, const char *value, const char *domain,
                    int max_age, int secure);
  void reset_received_fields();
};

#endif  // VIRELAN_HTTP_HTTP_PROCESSOR_H
