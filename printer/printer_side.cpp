// The virtual printer's own side: its state and faults as a test or tool sets
// them, what it received and printed, and the printers a process shares by
// name.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "printer/virtual_printer.h"

namespace vprinter {

// ---- printer side ----

State VirtualPrinter::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_.state;
}

// SetStateLocked does nothing when the state is unchanged. Otherwise it may queue a status byte
// (when reportStateChanges is set) and wakes blocked writers. NotifyReplies runs after the lock is
// released because it takes mu_ itself and calls the listener outside it.
void VirtualPrinter::SetState(State s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    SetStateLocked(s);
  }
  NotifyReplies();
}

void VirtualPrinter::SetDescription(const std::string& description) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.description = description;
}

void VirtualPrinter::SetDeviceIdReply(std::optional<std::string> raw) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.deviceIdReply = std::move(raw);
}

void VirtualPrinter::SetOpenError(DWORD error) {
  std::lock_guard<std::mutex> lock(mu_);
  openError_ = error;
}

void VirtualPrinter::SetDeviceIdFails(bool fails) {
  std::lock_guard<std::mutex> lock(mu_);
  deviceIdFails_ = fails;
}

void VirtualPrinter::SetPortStatusFails(bool fails) {
  std::lock_guard<std::mutex> lock(mu_);
  portStatusFails_ = fails;
}

// The notify wakes a Write waiting while BusyLocked is true, so that clearing the stall lets it go
// on at once.
void VirtualPrinter::SetStallWrites(bool stall) {
  std::lock_guard<std::mutex> lock(mu_);
  stallWrites_ = stall;
  cv_.notify_all();
}

void VirtualPrinter::SetMaxBytesPerWrite(uint32_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  maxBytesPerWrite_ = max;
}

// BusyLocked reads this flag, so a waiting Write must be woken to re-check it.
void VirtualPrinter::SetBusyWhenNotReady(bool busy) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.busyWhenNotReady = busy;
  cv_.notify_all();
}

// Queued replies are dropped, and QueueLocked adds none while unplugged. Woken writers return
// FALSE with GoneError. A woken serial Read fails, while a printer-class Read returns TRUE with
// nothing.
void VirtualPrinter::Unplug() {
  std::lock_guard<std::mutex> lock(mu_);
  unplugged_ = true;
  replies_.clear();
  cv_.notify_all();
}

// Only the flag is restored: replies dropped at Unplug stay lost, and the captured bytes and
// counts are kept.
void VirtualPrinter::Replug() {
  std::lock_guard<std::mutex> lock(mu_);
  unplugged_ = false;
  cv_.notify_all();
}

bool VirtualPrinter::unplugged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unplugged_;
}

// A trigger that is already due (for example AfterBytes(0, ...)) fires inside FireTriggersLocked
// without waiting for the next write. That call also clears stopFeed_.
void VirtualPrinter::AddTrigger(const Trigger& t) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    triggers_.push_back(PendingTrigger{t, false});
    FireTriggersLocked();  // one that is already due fires now
  }
  NotifyReplies();
}

// Bytes beyond options_.maxPendingReplies are dropped, and nothing is queued while unplugged.
void VirtualPrinter::SendBytes(std::span<const uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    QueueLocked(bytes.data(), bytes.size());
  }
  NotifyReplies();
}

// The Silent state has no status byte, so nothing is queued. NotifyReplies then calls no listener
// unless something else was queued.
void VirtualPrinter::ReportStatus() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto b = StatusByte(options_.state)) QueueLocked(&*b, 1);
  }
  NotifyReplies();
}

// Write feeds the decoder under mu_, so the page mark lands between two writes, never inside a
// Feed.
void VirtualPrinter::MarkPageStart() {
  std::lock_guard<std::mutex> lock(mu_);
  decoder_.StartPage();
}

std::vector<uint8_t> VirtualPrinter::Captured() const {
  std::lock_guard<std::mutex> lock(mu_);
  return capture_;
}

// Captured takes and releases the lock, so the file is written without holding mu_.
bool VirtualPrinter::SaveCapture(const std::string& path, std::string* error) const {
  const std::vector<uint8_t> bytes = Captured();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  // An empty capture writes nothing (fwrite takes no null buffer).
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose may overwrite errno, so the fwrite error is kept for the case where the write itself
  // failed.
  const int savedErrno = errno;
  if (std::fclose(f) != 0 || !written) {
    if (error) *error = path + ": " + std::strerror(written ? errno : savedErrno);
    return false;
  }
  return true;
}

bool VirtualPrinter::CaptureTruncated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return captureTruncated_;
}

uint64_t VirtualPrinter::BytesReceived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

// With finish, only the copy is completed, and later writes keep decoding. Without keepPrinted,
// FeedLocked calls ForgetPrinted after each feed, so the snapshot holds only what was not yet
// forgotten.
DecodedJob VirtualPrinter::Printed(bool finish) const {
  std::lock_guard<std::mutex> lock(mu_);
  return decoder_.Snapshot(finish);
}

std::vector<WriteRecord> VirtualPrinter::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

std::vector<RtsRecord> VirtualPrinter::RtsChanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rts_;
}

// A copy: unlike TakeReplies and Read, it leaves the queue as it is.
std::vector<uint8_t> VirtualPrinter::PendingReplies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<uint8_t>(replies_.begin(), replies_.end());
}

size_t VirtualPrinter::StatusAnswers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return statusAnswers_;
}

uint32_t VirtualPrinter::OpenCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return openCount_;
}

bool VirtualPrinter::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return openNow_ > 0;
}

DWORD VirtualPrinter::LastOpenAccess() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastAccess_;
}

DWORD VirtualPrinter::LastOpenDisposition() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastDisposition_;
}

COMMTIMEOUTS VirtualPrinter::Timeouts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return timeouts_;
}

DCB VirtualPrinter::LineState() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dcb_;
}

// A param of -1 counts every parameter. A param above 255 gives 0.
uint64_t VirtualPrinter::CommandCount(Command c, int param) const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked(c, param);
}

// With INFINITE it waits without limit. Otherwise it returns false if fewer than count commands
// have been seen by the deadline. Write notifies after every call.
bool VirtualPrinter::WaitForCommand(Command c, int param, uint64_t count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return WaitLocked(lock, timeoutMs, [&] { return CountLocked(c, param) >= count; });
}

bool VirtualPrinter::WaitForReply(DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return WaitLocked(lock, timeoutMs, [&] { return !replies_.empty(); });
}

// NotifyReplies calls the listener after releasing mu_, so the listener may call back into the
// printer, such as TakeReplies.
void VirtualPrinter::SetReplyListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  replyListener_ = std::move(listener);
}

// out must have room for max bytes. The oldest n bytes are moved out, so max 0 takes nothing.
size_t VirtualPrinter::TakeReplies(uint8_t* out, size_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = std::min(max, replies_.size());
  std::copy(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n), out);
  replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

// A fresh decoder starts over in mode 0 with zero seeds. It has no observer, so OnEvent must be
// attached again or no command would be counted. State, faults, triggers, open counts, timeouts
// and the line state are kept. Triggers that have fired stay fired, while pending ones now measure
// from zero.
void VirtualPrinter::ClearJob() {
  std::lock_guard<std::mutex> lock(mu_);
  decoder_ = StreamDecoder(options_.decoder);
  decoder_.SetObserver([this](const Event& e) { return OnEvent(e); });
  capture_.clear();
  captureTruncated_ = false;
  received_ = 0;
  replies_.clear();
  statusAnswers_ = 0;
  writes_.clear();
  rts_.clear();
  std::memset(commandCounts_, 0, sizeof commandCounts_);
}

// ---- named printers ----

namespace {

// mu guards only the map; each printer locks itself.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<VirtualPrinter>> printers;
};

Registry& Printers() {
  static Registry* r = new Registry;  // outlives every static user
  return *r;
}

}  // namespace

// A printer already under this name is replaced. Holders of the old pointer keep a working printer
// that Get no longer returns.
std::shared_ptr<VirtualPrinter> Create(const std::string& name, PrinterOptions options) {
  auto p = std::make_shared<VirtualPrinter>(std::move(options));
  Registry& r = Printers();
  std::lock_guard<std::mutex> lock(r.mu);
  r.printers[name] = p;
  return p;
}

// Returns nullptr for a name never created or already removed.
std::shared_ptr<VirtualPrinter> Get(const std::string& name) {
  Registry& r = Printers();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.printers.find(name);
  return it == r.printers.end() ? nullptr : it->second;
}

// The lookup and creation happen under one lock, so concurrent callers get the same printer, built
// with default options.
std::shared_ptr<VirtualPrinter> GetOrCreate(const std::string& name) {
  Registry& r = Printers();
  std::lock_guard<std::mutex> lock(r.mu);
  auto& slot = r.printers[name];
  if (!slot) slot = std::make_shared<VirtualPrinter>();
  return slot;
}

// Only the registry's reference is dropped. The printer lives on while anyone holds it.
void Remove(const std::string& name) {
  Registry& r = Printers();
  std::lock_guard<std::mutex> lock(r.mu);
  r.printers.erase(name);
}

void RemoveAll() {
  Registry& r = Printers();
  std::lock_guard<std::mutex> lock(r.mu);
  r.printers.clear();
}

}  // namespace vprinter
