/*
 * Turns the facts of one answer head into a verdict and a reason for the log. read_answer()
 * chooses by status: a 200 goes to read_whole() and a 206 to read_partial(), while 304, 416, the
 * 502 to 504 busy codes and the redirect codes are decided inline. read_partial() runs its checks
 * in a fixed order (a range was asked, Content-Range names exactly the rest, the length agrees,
 * the validator matches), and the first one that fails decides. Any status not handled, and a 416
 * with no range asked, ends in refuse.
 */
#include "http/answer_rule.h"

#include <cstdio>
#include <cstring>

namespace {

// "bytes N-(size-1)/size" for exactly the rest of a file of `size` bytes from
// byte N, blanks allowed where RFC 9110 allows them.
bool range_is_rest(const char *content_range, long long from, long long size) {
  long long first = -1, last = -1, total = -1;
  int used = 0;
  // %n is not counted in the return value, so a match gives 3. used marks the position after the
  // trailing blanks, and requiring a NUL there refuses any text after the total.
  if (std::sscanf(content_range, " bytes %lld-%lld/%lld %n", &first, &last, &total, &used) != 3 ||
      content_range[used] != '\0')
    return false;
  // With from 100 and size 1000, only "bytes 100-999/1000" passes. "bytes 100-499/1000" gives last
  // 499, not 999, and is refused.
  return first == from && last == size - 1 && total == size;
}

// Only a leading double quote counts as strong, so a weak ETag, which begins W/, never serves as a
// range validator.
bool is_strong_etag(const char *etag) { return etag[0] == '"'; }

// The 206 continues the representation the held bytes came from.
bool same_validator(const answer_facts &facts) {
  const char *asked = facts.asked_validator;
  // No If-Range was sent, so the range is taken on its range alone.
  if (asked[0] == '\0') return true;
  // An ETag is compared strongly: a weak one never validates a range.
  if (is_strong_etag(asked)) return std::strcmp(asked, facts.etag) == 0;
  // Any asked value that does not start with a quote is compared with Last-Modified as exact text,
  // byte for byte.
  return std::strcmp(asked, facts.last_modified) == 0;
}

answer_reading verdict(answer_verdict v, const char *why) { return answer_reading{v, why}; }

answer_reading read_partial(const answer_facts &facts) {
  // resume_from 0 means the whole file was asked for. A 206 then cannot be placed anywhere and is
  // refused rather than restarted.
  if (facts.resume_from <= 0)
    return verdict(answer_verdict::refuse, "a partial answer to a request for the whole file");
  if (!facts.has_content_range ||
      !range_is_rest(facts.content_range, facts.resume_from, facts.expected_size))
    return verdict(answer_verdict::restart, "a range other than the rest of the file");
  // With expected_size 1000 and resume_from 100, the Content-Length must be 900. A content_length
  // of -1 skips this check.
  if (facts.content_length >= 0 && facts.content_length != facts.expected_size - facts.resume_from)
    return verdict(answer_verdict::restart, "a length other than the rest of the file");
  if (!same_validator(facts))
    return verdict(answer_verdict::restart,
                   "a range of another version of the file (its validator differs)");
  return verdict(answer_verdict::append, "");
}

answer_reading read_whole(const answer_facts &facts) {
  // Each check is skipped when either of its sides is -1 (not announced, not known, no limit).
  if (facts.content_length >= 0 && facts.expected_size >= 0 &&
      facts.content_length != facts.expected_size)
    return verdict(answer_verdict::refuse, "a length other than the expected size");
  if (facts.content_length >= 0 && facts.maximum_size >= 0 &&
      facts.content_length > facts.maximum_size)
    return verdict(answer_verdict::refuse, "a length above the limit");
  return verdict(answer_verdict::take_whole, "");
}

}  // namespace

answer_reading read_answer(const answer_facts &facts) {
  switch (facts.status) {
    case 200:
      return read_whole(facts);
    case 206:
      return read_partial(facts);
    case 304:
      if (facts.conditional) return verdict(answer_verdict::not_modified, "not modified");
      return verdict(answer_verdict::refuse, "a 304 to a request that asked no condition");
    case 416:
      // A 416 with no range asked breaks out of the switch and is refused as a status that
      // delivers nothing.
      if (facts.resume_from > 0)
        return verdict(answer_verdict::restart, "the range asked is not satisfiable");
      break;
    case 502:
    case 503:
    case 504:
      return verdict(answer_verdict::unavailable, "the server is unavailable");
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      // An empty location means none or an unreadable one, so the redirect cannot be followed.
      if (facts.location[0] != '\0') return verdict(answer_verdict::redirect, "a redirect");
      return verdict(answer_verdict::refuse, "a redirect without one readable Location");
    default:
      break;
  }
  return verdict(answer_verdict::refuse, "a status that does not deliver the file");
}

const char *resume_validator(const char *etag, const char *last_modified) {
  // A weak or empty ETag falls back to last_modified, which may itself be "".
  if (is_strong_etag(etag)) return etag;
  return last_modified;
}
