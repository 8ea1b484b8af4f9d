// Which client image the boot tries, in which order: a pure decision over
// plain data, with no toolkit, files or clock. The boot sequence gathers the
// inputs (the manifest's names whose files exist, beta mode, the name that
// "bootname.txt" recorded) and then does the logging and the exec itself.
//
// The rule: names newest first, by descending byte-wise order (client_v9
// before client_v10), names containing "beta" (case-sensitive) only in beta
// mode, names that could leave the executables directory never. The image
// that the last start recorded is skipped when any other image is left to
// try; when it is the only one, it is tried again. Only that one name is
// skipped, and only by exact match.
//
// Any thread may call plan_boot(); it keeps no state. The plan's names point
// into the caller's texts, which must outlive it.
#ifndef VIRELAN_LAUNCHER_BOOT_CHOICE_H
#define VIRELAN_LAUNCHER_BOOT_CHOICE_H

#include <vector>

enum class boot_step {
  start,           // try this image
  skip_failed,     // the last start of this image failed; others are left
  retry_only_one,  // the last start of this image failed; it is the only one
};

struct boot_attempt {
  const char *name;
  boot_step step;
};

// The images in the order the boot goes through them, with what to do with
// each. `previous` is the recorded name ("" or null: none).
std::vector<boot_attempt> plan_boot(const std::vector<const char *> &names, bool beta_mode,
                                    const char *previous);

#endif  // VIRELAN_LAUNCHER_BOOT_CHOICE_H
