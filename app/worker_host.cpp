/*
 * Runs each printer's driver work in a child process and passes requests to it over a Unix socket
 * pair. Call holds the host's mutex for the whole request, starts the child on demand through
 * StartLocked, writes the request header and payload, and waits for the reply until a deadline. On
 * failure it kills and reaps the child so the next Call starts another. Every host is kept in a
 * global set so that ReapAll can collect children that exited between requests. Each start bumps a
 * generation counter, which lets a job detect that the child it began in was replaced.
 */
#include "app/worker_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

// Passed to posix_spawn so each worker inherits the server's environment.
extern char** environ;

namespace kestapp {

namespace {
// Workers run this same executable by default; SetProgram replaces it and the verbose flag.
std::string g_program = "/proc/self/exe";
bool g_verbose = false;
// The driver's own waits (ready wait, write timeouts and retries) end well
// within this.
std::atomic<int> g_callTimeoutMs{60000};
std::mutex g_hostsMu;
// Every live host, so ReapAll can reach them; g_hostsMu is always taken before a host's own mutex,
// never while holding it.
std::set<WorkerHost*> g_hosts;

// Reads exactly `size` bytes before the deadline.
bool ReadBefore(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    // The poll timeout is recomputed from the one deadline on each pass, so several partial reads
    // together still end by the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    // A signal restarts the wait; a timeout (0) or a poll error ends the read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t got = recv(fd, p, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 from recv means the worker closed its end, as on its exit.
    if (got <= 0) return false;
    p += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}
}  // namespace

void WorkerHost::SetCallTimeout(int ms) { g_callTimeoutMs = ms; }
int WorkerHost::CallTimeout() { return g_callTimeoutMs; }

void WorkerHost::SetProgram(const std::string& path, bool verbose) {
  g_program = path;
  g_verbose = verbose;
}

WorkerHost::WorkerHost(int dpi, std::string deviceUri) : dpi_(dpi), deviceUri_(std::move(deviceUri)) {
  std::lock_guard<std::mutex> lock(g_hostsMu);
  g_hosts.insert(this);
}

// Leaving the set first, under g_hostsMu alone, keeps ReapAll from locking this host while it is
// destroyed; the worker is then stopped under the host's own mutex.
WorkerHost::~WorkerHost() {
  {
    std::lock_guard<std::mutex> lock(g_hostsMu);
    g_hosts.erase(this);
  }
  std::lock_guard<std::mutex> lock(mu_);
  StopLocked();
}

void WorkerHost::ReapAll() {
  std::lock_guard<std::mutex> lock(g_hostsMu);
  for (WorkerHost* host : g_hosts) {
    // A host in the middle of a request finds out for itself.
    std::unique_lock<std::mutex> hostLock(host->mu_, std::try_to_lock);
    if (hostLock.owns_lock()) host->ReapLocked();
  }
}

void WorkerHost::ReapLocked() {
  // WNOHANG only collects a worker that has already exited; the closed descriptor makes the next
  // Call start a new one, with a new generation.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = 0;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
}

pid_t WorkerHost::pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_;
}

bool WorkerHost::StartLocked(std::string* error) {
  int sv[2];
  // SOCK_CLOEXEC keeps both ends out of any process spawned later; only the worker's end is made
  // to survive, as fd 3.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The worker's end becomes its fd 3; dup2 clears close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
  const std::string dpi = std::to_string(dpi_);
  // The command line is "kestapp worker-process DPI URI", plus "-v" when verbose; the pointers
  // stay valid because dpi and deviceUri_ outlive the spawn call.
  std::vector<char*> argv = {const_cast<char*>("kestapp"), const_cast<char*>("worker-process"),
                             const_cast<char*>(dpi.c_str()), const_cast<char*>(deviceUri_.c_str())};
  if (g_verbose) argv.push_back(const_cast<char*>("-v"));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  const int rc = posix_spawn(&pid, g_program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The server drops its copy of the worker's end, so the worker's exit shows up as end-of-file on
  // fd_.
  close(sv[1]);
  if (rc != 0) {
    close(sv[0]);
    *error = std::string("cannot start the worker: ") + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  fd_ = sv[0];
  // Starts at 0, so every worker gets a nonzero generation and 0 can mean any worker in Call.
  ++generation_;
  return true;
}

void WorkerHost::StopLocked() {
  if (fd_ >= 0) {
    // Closing the socket ends a healthy worker; give it a moment, then make sure.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }
  if (pid_ > 0) {
    // Up to 100 checks 20 ms apart, about two seconds, before the worker is killed; the blocking
    // waitpid then collects it so no zombie is left.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
}

Reply WorkerHost::Call(Request type, const void* payload, uint32_t length, int timeoutMs, bool* lost,
                       uint64_t* generation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (lost) *lost = false;
  Reply r;
  std::string error;
  // A job pinned to generation 3 whose worker died (fd_ closed) or was replaced by generation 4 is
  // lost here, without a new worker being started for it.
  if (generation && *generation != 0 && (fd_ < 0 || *generation != generation_)) {
    if (lost) *lost = true;  // the job's worker is gone, and its job with it
    return r;
  }
  if (fd_ < 0 && !StartLocked(&error)) {
    if (lost) *lost = true;
    return r;
  }
  if (generation) *generation = generation_;
  RequestHeader h{static_cast<uint32_t>(type), length};
  // The deadline is applied only to reading the reply through ReadBefore.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!WriteAll(fd_, &h, sizeof h) || (length > 0 && !WriteAll(fd_, payload, length)) ||
      !ReadBefore(fd_, &r, sizeof r, deadline)) {
    // Dead, or hung past any driver timeout: it goes, and the next request
    // starts a fresh one.
    if (pid_ > 0) kill(pid_, SIGKILL);
    // Killed first so StopLocked collects it without polling for up to two seconds.
    StopLocked();
    if (lost) *lost = true;
    // A default Reply, which the header describes as not ok with error 0.
    return Reply{};
  }
  return r;
}

}  // namespace kestapp
