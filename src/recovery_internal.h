// What the recovery units read of the run's mode, and nobody else uses:
// whether the run is in device or prompted mode, and the name a device-mode
// run writes and reads every file under. Included by their .cpp files only.
#pragma once

#include <string>
#include <string_view>

#include "options.h"

namespace recovery_internal {

// Device or prompted mode: the cut files and recovery files come and go
// with their disks.
inline bool disk_mode() { return device_opt != nullptr || prompt_opt != nullptr; }

// The name a device-mode run writes and reads every file under.
inline std::string device_name(std::string_view fname) {
  return *device_opt != '\0' ? std::string(device_opt) : std::string(fname);
}

}  // namespace recovery_internal
