/*
 * Stages conditions that tests need: no descriptors to be had, a tiny tmpfs, a pseudo-terminal, a
 * service state set back to pending. The objects undo their staging in their destructors.
 * SmallDisk reports a failed setup through why_not_ and leaves path_ empty.
 */
#include "platform/test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/posix/service_status.h"
#include "platform/service.h"

namespace platform::testing {

SocketCreationBlocked::SocketCreationBlocked() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  saved_ = static_cast<long>(limit.rlim_cur);
  // Only the soft limit drops: descriptors already open keep working, new ones fail with EMFILE,
  // and the untouched hard limit lets the destructor raise the soft one again.
  limit.rlim_cur = 0;
  setrlimit(RLIMIT_NOFILE, &limit);
}

SocketCreationBlocked::~SocketCreationBlocked() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(saved_);
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool socket_is_open(unsigned long long socket_number) {
  return fcntl(static_cast<int>(socket_number), F_GETFD) != -1;
}

void reset_service_status() { current_service_state.store(service_state::start_pending); }

SmallDisk::SmallDisk(bool read_only) {
  if (geteuid() != 0) {
    why_not_ = "mounting a small tmpfs takes root";
    return;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "velvaronix-disk-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    why_not_ = std::string("no directory for the mount: ") + std::strerror(errno);
    return;
  }
  if (mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, "size=64k") != 0) {
    why_not_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    rmdir(dir.c_str());
    return;
  }
  // Set last, since the destructor unmounts whatever a non-empty path_ names.
  path_ = dir;
}

SmallDisk::~SmallDisk() {
  if (path_.empty()) return;
  // Detached, so that a file a failed test left open cannot keep the mount.
  umount2(path_.c_str(), MNT_DETACH);
  // Has to follow the unmount, as a directory in use as a mount point cannot be removed.
  rmdir(path_.c_str());
}

TunerStandIn::TunerStandIn() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
}

TunerStandIn::~TunerStandIn() {
  if (master_ >= 0) close(master_);
}

}  // namespace platform::testing
