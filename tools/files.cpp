// Files as the programs read and write them: whole, with every error told.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/host.h"

namespace tools {
namespace {

std::string Reason(int err) { return std::strerror(err); }

// Reads fd to end of file in 64 KiB pieces and retries reads that a signal interrupted; a
// zero-length read ends with true, and on an error bytes keep whatever was read before and why
// gets the reason.
bool ReadDescriptor(int fd, std::vector<uint8_t>* bytes, std::string* why) {
  bytes->clear();
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot be read: " + Reason(errno);
      return false;
    }
    if (n == 0) return true;
    bytes->insert(bytes->end(), buf, buf + n);
  }
}

// Directory part used to check where a new file would go: "page.prn" gives ".", "/page.prn" gives
// "/", and "out/page.prn" gives "out".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* why) {
  if (path == "-") {
    // Standard input can be read only once; later readers get the same bytes.
    static std::optional<std::vector<uint8_t>> stdinBytes;
    static std::string stdinError;
    if (!stdinBytes) {
      std::vector<uint8_t> in;
      if (!ReadDescriptor(STDIN_FILENO, &in, &stdinError)) stdinError = "standard input " + stdinError;
      stdinBytes = std::move(in);
    }
    if (!stdinError.empty()) {
      *why = stdinError;
      return false;
    }
    *bytes = *stdinBytes;
    return true;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot be opened: " + Reason(errno);
    return false;
  }
  struct stat st;
  // open succeeds on a directory, so a directory is refused here; if fstat itself fails, the read
  // goes ahead and reports its own error.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *why = "is a directory";
    return false;
  }
  const bool ok = ReadDescriptor(fd, bytes, why);
  ::close(fd);
  return ok;
}

// Checks without creating anything: an existing path must be a writable non-directory, and a
// missing one needs a parent that exists, is a directory, and can be written and searched.
bool CheckOutputPath(const std::string& path, std::string* why) {
  if (path.empty()) {
    *why = "an empty file name";
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *why = "is a directory";
      return false;
    }
    if (access(path.c_str(), W_OK) != 0) {
      *why = "cannot be written: " + Reason(errno);
      return false;
    }
    return true;
  }
  // Any stat failure other than a missing file, such as a path component that is not a directory
  // or cannot be searched, is refused here.
  if (errno != ENOENT) {
    *why = "cannot be written: " + Reason(errno);
    return false;
  }
  const std::string dir = DirectoryOf(path);
  if (stat(dir.c_str(), &st) != 0) {
    *why = "the directory " + dir + " does not exist";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = dir + " is not a directory";
    return false;
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = "cannot be created in " + dir + ": " + Reason(errno);
    return false;
  }
  return true;
}

bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size, std::string* why) {
  // Creates or truncates the file with mode 0644 before the umask; the loop goes on after partial
  // writes, and a write that returns 0 is reported as EIO.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = "cannot be written: " + Reason(errno);
    return false;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      *why = "write error: " + Reason(err);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a failure of data already written, so its result is checked as well.
  if (::close(fd) != 0) {
    *why = "write error: " + Reason(errno);
    return false;
  }
  return true;
}

bool ParseNumber(const std::string& text, long lo, long hi, long* value) {
  // Only plain digits, at most 12 of them, so stoll can neither overflow nor see a sign; "0300"
  // gives 300, "", "-1" and "+5" are refused, and both lo and hi are accepted.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long long v = std::stoll(text);
  if (v < lo || v > hi) return false;
  *value = static_cast<long>(v);
  return true;
}

}  // namespace tools
