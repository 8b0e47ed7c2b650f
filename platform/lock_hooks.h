// The system-specific pieces of os::FileLock (os_common.cpp), implemented beside the rest of
// the os interface in posix_os.cpp and win32_os.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace qex::os::detail {

// The lock file at utf8Path opened for locking (made owner only when missing); the error
// names the path and the reason.
Result<intptr_t> openLockFile(std::string_view utf8Path);

// One try at the exclusive lock on an open lock file: true when taken, false when another
// holder has it.
Result<bool> tryLockFile(intptr_t handle, std::string_view utf8Path);

// Closes the lock file, which lets go of its lock.
void closeLockFile(intptr_t handle);

}  // namespace qex::os::detail
