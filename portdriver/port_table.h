// The open-port table, the status queues and the monitor globals, all guarded
// by g_csPorts.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "platform/threads.h"
#include "platform/types.h"
#include "portdriver/status_record.h"

struct PortRecord {
  HANDLE handle;
  uint8_t portType;
  WCHAR* name;  // heap copy, NUL-terminated, owned by the record
  uint8_t refCount;
  uint32_t jobActive;
  // References a request obtained for the monitor and posted to it with a
  // status query it has not served yet: counted in refCount, yet held by no
  // client, so a client's close does not count them as users left.
  uint8_t refsInTransit;
  // Tells this opening from any earlier or later port under the same index:
  // a reference carried to the monitor is honoured only for the opening it
  // was taken on.
  uint32_t openNumber;
};

struct CurrentPort {
  uint32_t modelCode;
};

constexpr size_t kStatusQueueLimit = 64;

extern std::map<uint8_t, PortRecord*> g_mapOpenPorts;
// Indexes of ports that were lost (unplugged) while clients still held them,
// with the number of client references left. Such an index is given to no
// new port, and requests under it fail with ERROR_GRACEFUL_DISCONNECT, until
// its clients have closed it.
extern std::map<uint8_t, uint8_t> g_mapLostPorts;
extern CurrentPort* g_pCurrentPort;
extern std::deque<StatusRecord*> g_dequeStatusHistory;
extern std::deque<StatusRecord*> g_dequeStatusRecords;
extern uint8_t g_byMonitoredPort;
extern uint8_t g_byRecordsPort;
extern HANDLE g_hStatusThread;
extern DWORD g_dwStatusThreadId;
extern CRITICAL_SECTION g_csPorts;

// The model code of the port most recently opened anew; 0 before any.
uint32_t GetCurrentModelCode();

// Index for a new port: 1 for an empty table, else one past the largest
// (lost indexes still held count as in use); 0 when the largest index in use
// is 255 (no index left).
uint8_t ChooseNewIndex();
// A number for a new opening, never 0.
uint32_t NextOpenNumber();
// True when the index belongs to a lost port a client still holds.
bool IsLostIndex(uint8_t index);
// Called with g_csPorts held when the monitor finds its port gone: keeps the
// index of that port from new ports while `clientReferences` are held.
void RememberLostPort(uint8_t index, int clientReferences);
// A client's close of a lost index; false when the index is not lost.
bool ReleaseLostPort(uint8_t index);
// Name matches (ignoring case, as port names on this platform do).
bool BufferBoundedMatch(const WCHAR* given, DWORD givenBytes, const WCHAR* stored);
bool ShorterNameMatch(const WCHAR* given, const WCHAR* stored);
// Empties a queue, freeing its records.
void ClearStatusQueue(std::deque<StatusRecord*>& queue);
// Appends a record the queue then owns, dropping the oldest beyond the limit.
void AppendStatusRecord(std::deque<StatusRecord*>& queue, StatusRecord* record);
// The record under an index; null when the index is not open.
PortRecord* FindPort(uint8_t index);
// Records the model code of a port opened anew; false when the current-port
// record cannot be allocated (only possible before the first success).
bool SetCurrentModelCode(uint32_t modelCode);
