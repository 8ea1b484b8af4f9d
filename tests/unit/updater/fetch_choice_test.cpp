// Which list entries a run fetches, as a table: the list (with what the
// manifest and the disk hold of each entry) and beta mode in, one verdict per
// entry out.
#include "updater/fetch_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using v = fetch_verdict;

// How an entry stands locally.
enum class local { absent, installed, stale, wrong_size, unrecorded };

struct listed {
  const char *name;
  local state;
};

// A list entry of 100 bytes with digest "new", and what the manifest and the
// disk hold of it.
fetch_candidate candidate(const listed &l) {
  fetch_candidate c;
  c.name = l.name;
  c.hash = "new";
  c.size = 100;
  switch (l.state) {
    case local::absent:
      break;
    case local::installed:  // on disk and in the manifest as listed
      c.disk_size = 100;
      c.known = true;
      c.known_hash = "new";
      c.known_size = 100;
      break;
    case local::stale:  // the manifest holds another digest of the same size
      c.disk_size = 100;
      c.known = true;
      c.known_hash = "old";
      c.known_size = 100;
      break;
    case local::wrong_size:  // on disk with another size, recorded as listed
      c.disk_size = 99;
      c.known = true;
      c.known_hash = "new";
      c.known_size = 100;
      break;
    case local::unrecorded:  // on disk as listed, the manifest knows nothing
      c.disk_size = 100;
      break;
  }
  return c;
}

TEST(FetchChoiceTest, TheNewestOfEachKindAndEveryWrongSizedFile) {
  struct Case {
    const char *what;
    std::vector<listed> list;
    bool beta_mode;
    std::vector<v> verdicts;
  };
  const Case cases[] = {
      {"nothing local: only the first plain entry",
       {{"A2", local::absent}, {"A1", local::absent}, {"A2beta", local::absent}},
       false,
       {v::first_plain, v::passed_over, v::passed_over}},
      {"beta mode adds the first beta entry",
       {{"A2", local::absent}, {"A1", local::absent}, {"A2beta", local::absent}},
       true,
       {v::first_plain, v::passed_over, v::first_beta}},
      {"the newest up to date settles the older ones",
       {{"A2", local::installed}, {"A1", local::absent}},
       false,
       {v::up_to_date, v::passed_over}},
      {"a wrong size is fetched wherever it stands",
       {{"A2", local::installed}, {"A1", local::wrong_size}, {"A1beta", local::wrong_size}},
       false,
       {v::up_to_date, v::wrong_size, v::wrong_size}},
      {"a wrong size uses up the first of its kind",
       {{"A2", local::wrong_size}, {"A1", local::absent}},
       false,
       {v::wrong_size, v::passed_over}},
      {"a file the manifest does not know is fetched only as the first",
       {{"A2", local::unrecorded}, {"A1", local::unrecorded}},
       false,
       {v::first_plain, v::passed_over}},
      {"another digest of the same size is a change",
       {{"A2", local::stale}},
       false,
       {v::first_plain}},
      {"a later beta entry never counts as the first",
       {{"B2beta", local::installed}, {"B1beta", local::absent}, {"A1", local::absent}},
       true,
       {v::up_to_date, v::passed_over, v::first_plain}},
      {"the beta test is case-sensitive",
       {{"A2Beta", local::absent}, {"A1", local::absent}},
       false,
       {v::first_plain, v::passed_over}},
      {"entries without a name or with an unsafe one use up nothing",
       {{nullptr, local::absent}, {"../A3", local::absent}, {"A2", local::absent}},
       false,
       {v::no_name, v::unsafe_name, v::first_plain}},
      {"an empty list", {}, true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fetch_candidate> list;
    for (const listed &l : c.list) list.push_back(candidate(l));
    EXPECT_EQ(choose_fetches(list, c.beta_mode), c.verdicts);
  }
}

TEST(FetchChoiceTest, OnlyWrongSizesAndTheFirstsAreFetched) {
  const struct {
    v verdict;
    bool fetched;
  } cases[] = {{v::no_name, false},    {v::unsafe_name, false}, {v::wrong_size, true},
               {v::up_to_date, false}, {v::first_plain, true},  {v::first_beta, true},
               {v::passed_over, false}};
  for (const auto &c : cases) EXPECT_EQ(fetches(c.verdict), c.fetched);
}

// A digest missing on either side never counts as up to date; sizes are
// compared whole (a listed size near 2 GiB against a larger file on disk).
TEST(FetchChoiceTest, MissingDigestsAndLargeSizes) {
  fetch_candidate no_digest = candidate({"A2", local::installed});
  no_digest.known_hash = nullptr;
  fetch_candidate huge = candidate({"A1", local::absent});
  huge.size = 2147483647LL;
  huge.disk_size = 2147483647LL + 4294967296LL;
  EXPECT_EQ(choose_fetches({no_digest, huge}, false),
            (std::vector<v>{v::first_plain, v::wrong_size}));
}

}  // namespace
