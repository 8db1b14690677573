// The open-port table, the status queues and the monitor globals.
#include "portdriver/port_table.h"

#include <algorithm>
#include <atomic>

#include "platform/system.h"

// Kept in ascending index order, which ChooseNewIndex reads through rbegin and NVP_GET_INDEX
// counts positions by. Each record and its name are freed by the close that drops refCount to 0,
// or by UnloadCleanup.
std::map<uint8_t, PortRecord*> g_mapOpenPorts;
std::map<uint8_t, uint8_t> g_mapLostPorts;
CurrentPort* g_pCurrentPort = nullptr;
std::deque<StatusRecord*> g_dequeStatusHistory;
// Records kept for applications: NVP_GET_PRINTERSTATUS drains and frees them, while
// NVP_CHECK_STATUS scans the history queue above.
std::deque<StatusRecord*> g_dequeStatusRecords;
uint8_t g_byMonitoredPort = 0;
uint8_t g_byRecordsPort = 0;
HANDLE g_hStatusThread = nullptr;
DWORD g_dwStatusThreadId = 0;
CRITICAL_SECTION g_csPorts;

namespace {

WCHAR FoldCase(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

size_t NameLength(const WCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Compares up to n characters, stopping where both names end.
bool SameStart(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    // The folded characters were equal and folding never yields 0, so b[i] is 0 as well.
    if (a[i] == 0) return true;  // both end here
  }
  return true;
}

// Frees what is left at unload. Ports are not closed: unloading sends nothing.
// Defined after the containers, so it runs before they are destroyed.
struct UnloadCleanup {
  ~UnloadCleanup() {
    for (auto& [index, rec] : g_mapOpenPorts) {
      LocalFree(rec->name);
      LocalFree(rec);
    }
    g_mapOpenPorts.clear();
    g_mapLostPorts.clear();
    ClearStatusQueue(g_dequeStatusHistory);
    ClearStatusQueue(g_dequeStatusRecords);
    LocalFree(g_pCurrentPort);
    g_pCurrentPort = nullptr;
  }
} g_unloadCleanup;

}  // namespace

uint32_t GetCurrentModelCode() {
  // Read without g_csPorts by the GDI half: the record is never freed while
  // the library is loaded, only its code is overwritten.
  CurrentPort* current = std::atomic_ref<CurrentPort*>(g_pCurrentPort).load(std::memory_order_acquire);
  if (current == nullptr) return 0;
  return std::atomic_ref<uint32_t>(current->modelCode).load(std::memory_order_relaxed);
}

// The first call allocates the record and publishes it with a release store after setting its
// code. Later calls only overwrite the code, so the pointer GetCurrentModelCode reads stays valid.
bool SetCurrentModelCode(uint32_t modelCode) {
  CurrentPort* current = g_pCurrentPort;
  if (current == nullptr) {
    current = static_cast<CurrentPort*>(LocalAlloc(LPTR, sizeof(CurrentPort)));
    if (current == nullptr) return false;
    current->modelCode = modelCode;
    std::atomic_ref<CurrentPort*>(g_pCurrentPort).store(current, std::memory_order_release);
    return true;
  }
  std::atomic_ref<uint32_t>(current->modelCode).store(modelCode, std::memory_order_relaxed);
  return true;
}

// Indexes below the largest are not reused: with 1 and 3 open and 5 lost, the next is 6; with only
// 1 and 3 open, it is 4, never 2.
uint8_t ChooseNewIndex() {
  if (g_mapOpenPorts.empty() && g_mapLostPorts.empty()) return 1;
  uint8_t largest = 0;
  if (!g_mapOpenPorts.empty()) largest = g_mapOpenPorts.rbegin()->first;
  if (!g_mapLostPorts.empty()) largest = std::max(largest, g_mapLostPorts.rbegin()->first);
  return largest == 0xFF ? 0 : static_cast<uint8_t>(largest + 1);
}

uint32_t NextOpenNumber() {
  static uint32_t last = 0;  // written under g_csPorts
  // When the count wraps past 0xFFFFFFFF the increment gives 0, which is skipped to 1.
  if (++last == 0) ++last;
  return last;
}

bool IsLostIndex(uint8_t index) { return g_mapLostPorts.count(index) != 0; }

void RememberLostPort(uint8_t index, int clientReferences) {
  if (clientReferences <= 0) return;
  g_mapLostPorts[index] = static_cast<uint8_t>(std::min(clientReferences, 0xFF));
}

bool ReleaseLostPort(uint8_t index) {
  auto it = g_mapLostPorts.find(index);
  if (it == g_mapLostPorts.end()) return false;
  // The last client's close erases the entry, so ChooseNewIndex no longer counts the index.
  if (--it->second == 0) g_mapLostPorts.erase(it);
  return true;
}

bool BufferBoundedMatch(const WCHAR* given, DWORD givenBytes, const WCHAR* stored) {
  const size_t storedLen = NameLength(stored);
  // n is capped by the stored length, so a given name that starts with the stored one matches: a
  // 14-byte buffer holding "LPT1:X" compares 5 characters with "LPT1:" and succeeds.
  const size_t n = std::min<size_t>(givenBytes / 2, storedLen);
  return SameStart(given, stored, n);
}

bool ShorterNameMatch(const WCHAR* given, const WCHAR* stored) {
  // Only the shorter length is compared, so "LPT" matches "LPT1:", and an empty given name matches
  // any stored name.
  const size_t n = std::min(NameLength(given), NameLength(stored));
  return SameStart(given, stored, n);
}

void ClearStatusQueue(std::deque<StatusRecord*>& queue) {
  for (StatusRecord* r : queue) LocalFree(r);
  queue.clear();
}

void AppendStatusRecord(std::deque<StatusRecord*>& queue, StatusRecord* record) {
  queue.push_back(record);
  // With the limit of 64, the 65th append frees the oldest record.
  while (queue.size() > kStatusQueueLimit) {
    LocalFree(queue.front());
    queue.pop_front();
  }
}

PortRecord* FindPort(uint8_t index) {
  auto it = g_mapOpenPorts.find(index);
  return it == g_mapOpenPorts.end() ? nullptr : it->second;
}
