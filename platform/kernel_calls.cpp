// The real kernel behind the serial and USB printer-class backends.
#include "platform/kernel_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace plat {

KernelCalls::~KernelCalls() = default;

int KernelCalls::Open(const char* path, int flags) { return ::open(path, flags); }
int KernelCalls::Close(int fd) { return ::close(fd); }
ssize_t KernelCalls::Read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t KernelCalls::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int KernelCalls::Ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
int KernelCalls::Poll(pollfd* fds, nfds_t count, const timespec* timeout) {
  // A null signal mask leaves the thread's mask unchanged during the wait, and a null timeout
  // waits without limit.
  return ::ppoll(fds, count, timeout, nullptr);
}
int KernelCalls::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int KernelCalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

std::shared_ptr<KernelCalls> RealKernel() {
  // One instance, created on the first call under C++ thread-safe static initialisation, is shared
  // by every backend that uses RealKernel.
  static const std::shared_ptr<KernelCalls> kernel = std::make_shared<KernelCalls>();
  return kernel;
}

}  // namespace plat
