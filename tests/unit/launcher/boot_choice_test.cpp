// Which images the boot tries, in which order, and which one it skips: the
// manifest's names, beta mode and the recorded name in, the plan out.
#include "launcher/boot_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The plan as text: "name" to start, "-name" skipped, "!name" retried as the
// only image.
std::vector<std::string> plan_of(const std::vector<const char *> &names, bool beta,
                                 const char *previous) {
  std::vector<std::string> out;
  for (const boot_attempt &a : plan_boot(names, beta, previous)) {
    const char *mark = a.step == boot_step::skip_failed      ? "-"
                       : a.step == boot_step::retry_only_one ? "!"
                                                             : "";
    out.push_back(mark + std::string(a.name));
  }
  return out;
}

TEST(BootChoiceTest, NewestFirstSkippingTheImageThatFailedLastTime) {
  struct Case {
    const char *what;
    std::vector<const char *> names;
    bool beta;
    const char *previous;
    std::vector<std::string> plan;
  };
  const std::vector<const char *> v5_v6 = {"client_v5", "client_v6_beta", "client_v6"};
  const Case cases[] = {
      {"newest first, beta names left out", v5_v6, false, nullptr, {"client_v6", "client_v5"}},
      {"beta mode takes the beta names",
       v5_v6,
       true,
       "",
       {"client_v6_beta", "client_v6", "client_v5"}},
      {"byte-wise order, not numeric",
       {"client_v10", "client_v9"},
       false,
       nullptr,
       {"client_v9", "client_v10"}},
      {"bytes above 127 sort after ASCII",
       {"client_\xc3\xa9", "client_z"},
       false,
       nullptr,
       {"client_\xc3\xa9", "client_z"}},
      {"the beta test is case-sensitive",
       {"client_v6_beta", "client_v7_Beta"},
       false,
       nullptr,
       {"client_v7_Beta"}},
      {"the recorded image is skipped when others are left",
       v5_v6,
       false,
       "client_v6",
       {"-client_v6", "client_v5"}},
      {"an older recorded image is skipped where it stands",
       v5_v6,
       true,
       "client_v5",
       {"client_v6_beta", "client_v6", "-client_v5"}},
      {"the only image is retried", {"client_v6"}, false, "client_v6", {"!client_v6"}},
      {"a beta image left out is not another image",
       {"client_v6", "client_v6_beta"},
       false,
       "client_v6",
       {"!client_v6"}},
      {"the name must match exactly", v5_v6, false, "CLIENT_V6", {"client_v6", "client_v5"}},
      {"a recorded name of no image skips nothing",
       v5_v6,
       false,
       "client_v4",
       {"client_v6", "client_v5"}},
      {"names that could leave the directory are never started",
       {"../outside", "sub/../client_v9", "bin/client_v2", "client_v1", nullptr},
       false,
       nullptr,
       {"client_v1", "bin/client_v2"}},
      {"equal names stay, both tried",
       {"client_v1", "client_v1"},
       false,
       nullptr,
       {"client_v1", "client_v1"}},
      {"nothing to start", {}, true, "client_v1", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan_of(c.names, c.beta, c.previous), c.plan);
  }
}

}  // namespace
