#include "launcher/boot_choice.h"

#include <algorithm>
#include <cstring>

#include "updater/file_manifest.h"

std::vector<boot_attempt> plan_boot(const std::vector<const char *> &names, bool beta_mode,
                                    const char *previous) {
  std::vector<const char *> images;
  for (const char *name : names) {
    if (name == nullptr) continue;
    // A name that could lead outside the executables directory is never started.
    if (!ketu_is_safe_name(name)) continue;
    if (!beta_mode && std::strstr(name, "beta") != nullptr) continue;
    images.push_back(name);
  }
  // strcmp compares bytes as unsigned char, so the order is byte-wise.
  std::stable_sort(images.begin(), images.end(),
                   [](const char *a, const char *b) { return std::strcmp(a, b) > 0; });

  std::vector<boot_attempt> plan;
  for (const char *name : images) {
    boot_step step = boot_step::start;
    if (previous != nullptr && std::strcmp(name, previous) == 0)
      step = images.size() == 1 ? boot_step::retry_only_one : boot_step::skip_failed;
    plan.push_back({name, step});
  }
  return plan;
}
