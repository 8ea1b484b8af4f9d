// How a download reads the head of the answer to its GET: a pure decision
// over the answer's status, sizes, range and validators and what was asked,
// with no socket, file or clock. The downloader asks read_answer() once per
// answer (interim 1xx answers aside) and acts on the verdict; the table test
// holds every rule.
//
// Redirects: a 301, 302, 303, 307 or 308 with one readable Location is
// followed (every request is a GET, so 303 needs no change of method); the
// downloader bounds the hops and refuses a step down from HTTPS.
//
// Resume (RFC 9110 sections 13.1.5 and 14.4): a download that already holds
// the first N bytes of a file asks "Range: bytes=N-" with "If-Range: <V>",
// where V is the validator of the answer those bytes came from
// (resume_validator()). Its bytes are appended only when the answer is a 206
// for exactly the rest of the file and names the same validator; an answer
// that cannot be trusted to continue the same representation starts the file
// again from byte 0 (a 200, or the verdict `restart`). A range asked without
// a validator is taken on its range alone: the caller vouches for the held
// bytes by other means (the update transfer never resumes without one).
//
// Conditional requests (RFC 9110 sections 13.1.1, 13.1.3 and 15.4.5): a GET
// that holds a copy asks with "If-None-Match: <ETag>" and/or
// "If-Modified-Since: <Last-Modified>" of the answer the copy came from. A 304
// to such a request says the copy is still current: the verdict
// `not_modified`, no body. A 304 to a request that asked no condition delivers
// nothing and is refused like any other status that does not deliver the
// file.
//
// Plain functions of their arguments: any thread.
#ifndef VIRELAN_HTTP_ANSWER_RULE_H
#define VIRELAN_HTTP_ANSWER_RULE_H

#include <cstddef>

// What an answer's head says and what was asked. Texts are never null ("" for
// a field the answer did not have).
struct answer_facts {
  int status = 0;
  long long content_length = -1;  // -1: none
  bool has_content_range = false;
  const char *content_range = "";
  const char *etag = "";
  const char *last_modified = "";
  const char *location = "";  // a redirect's target, "" when none or unreadable
  // What was asked: the bytes already held (0: the whole file), the file's
  // size when known (-1: not known), a limit on the body (-1: none) and the
  // validator sent in If-Range ("" when no range was asked).
  long long resume_from = 0;
  long long expected_size = -1;
  long long maximum_size = -1;
  const char *asked_validator = "";
  // If-None-Match or If-Modified-Since was sent.
  bool conditional = false;
};

enum class answer_verdict {
  take_whole,    // the body is the whole file, from byte 0
  append,        // the body is the rest, after the bytes already held
  restart,       // the held bytes cannot be continued: ask again for the whole file
  unavailable,   // the server is busy or its upstream failed (502, 503, 504): try later
  redirect,      // 301, 302, 303, 307 or 308 with a Location: ask there
  not_modified,  // a 304 to a conditional request: the copy the caller holds is current
  refuse,        // a status or size that no other attempt will change
};

struct answer_reading {
  answer_verdict verdict = answer_verdict::refuse;
  // For a verdict other than take_whole and append: why, for the log.
  const char *why = "";
};

answer_reading read_answer(const answer_facts &facts);

// The validator a later resume of this answer's bytes is asked with: its
// ETag when that is strong, else its Last-Modified, else "" (the bytes can
// only be fetched again from the start). Points into the arguments.
const char *resume_validator(const char *etag, const char *last_modified);

#endif  // VIRELAN_HTTP_ANSWER_RULE_H
