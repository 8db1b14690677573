// The system calls under the serial ("tty:") and USB printer-class
// ("usblp:") backends. The backends make every call on their device through
// one KernelCalls object: the real one passes each call to the kernel, and a
// test may put its own in its place to replay what a driver does (a write
// that takes part of the data, a close that cancels a transfer in flight, a
// status request that fails while the printer is busy, a device unplugged, a
// line whose output never drains).
//
// Each call has the kernel's contract: -1 with errno set on failure.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>

#include "platform/devices.h"

namespace plat {

class KESTPLAT_API KernelCalls {
 public:
  virtual ~KernelCalls();
  virtual int Open(const char* path, int flags);
  virtual int Close(int fd);
  virtual ssize_t Read(int fd, void* buffer, size_t size);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int Ioctl(int fd, unsigned long request, void* argument);
  // ppoll without a signal mask; the set may hold descriptors that are not
  // the device's (the backend's own wake-up descriptor).
  virtual int Poll(pollfd* fds, nfds_t count, const timespec* timeout);
  virtual int Stat(const char* path, struct stat* st);
  virtual int Fstat(int fd, struct stat* st);
};

// The kernel itself.
KESTPLAT_API std::shared_ptr<KernelCalls> RealKernel();

// The backends of the "tty:" and "usblp:" schemes over the given calls; a
// test registers a scheme of its own with them (RegisterBackendScheme).
KESTPLAT_API std::shared_ptr<DeviceBackend> MakeTtyDevice(const std::string& path,
                                                          std::shared_ptr<KernelCalls> kernel);
KESTPLAT_API std::shared_ptr<DeviceBackend> MakeUsbLpDevice(const std::string& path,
                                                            std::shared_ptr<KernelCalls> kernel);

}  // namespace plat
