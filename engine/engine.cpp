// The graphics-engine stand-in. The driver sees an engine that fills a full
// driver table with its own entries, offers surface and palette callbacks,
// renders each page into a 24-bit bitmap stored bottom-up and hands it to
// DrvCopyBits whole or in bands.
#include "engine/engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/system.h"

namespace engine {

namespace {

// --- engine objects, process-wide -------------------------------------------

struct SurfaceRecord {
  // The driver's own surface handle as given to EngCreateDeviceSurface; null is stored as is.
  // FindSurface hands it back so Enable can put it into the device SURFOBJ.
  DHSURF dhsurf;
  SIZEL size;
  ULONG format;
};
// Only the number of palette records is read in this file, through LivePalettes; erasing a record
// is what counts as deleting the palette.
struct PaletteRecord {
  ULONG mode;
  ULONG colours;
};

// One mutex guards both maps and g_nextHandle; every function that touches any of them takes it
// first.
std::mutex g_objectsLock;
std::map<uintptr_t, SurfaceRecord> g_surfaces;
std::map<uintptr_t, PaletteRecord> g_palettes;
// Handle values only grow, so a stale handle never names a newer object.
uintptr_t g_nextHandle = 0x10000;
// One-shot faults: the creators call exchange(false), which reads and clears the flag in one step,
// so one request fails at most the next creation even with concurrent callers.
std::atomic<bool> g_failNextPalette{false};
std::atomic<bool> g_failNextSurface{false};

// Call only with g_objectsLock held. The handle steps by 0x10, so the first handle is 0x10010 and
// the next is 0x10020.
void* NewHandleLocked() {
  g_nextHandle += 0x10;
  return reinterpret_cast<void*>(g_nextHandle);
}

HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL sizl, ULONG iFormat) {
  // The injected fault is checked before validation, so it reports ERROR_NOT_ENOUGH_MEMORY even
  // for arguments that would be refused.
  if (g_failNextSurface.exchange(false)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (sizl.cx <= 0 || sizl.cy <= 0 || iFormat < BMF_1BPP || iFormat > BMF_32BPP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_objectsLock);
  void* h = NewHandleLocked();
  g_surfaces[reinterpret_cast<uintptr_t>(h)] = {dhsurf, sizl, iFormat};
  return h;
}

// An unknown or already deleted handle fails with ERROR_INVALID_HANDLE, so a double delete shows
// up to the caller instead of passing silently.
BOOL EngDeleteSurface(HSURF hsurf) {
  std::lock_guard<std::mutex> lock(g_objectsLock);
  if (g_surfaces.erase(reinterpret_cast<uintptr_t>(hsurf)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG, FLONG, FLONG) {
  if (g_failNextPalette.exchange(false)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Only an indexed palette with colours needs a colour array. PAL_INDEXED with 2 colours and a
  // null array fails; other modes accept null.
  if (iMode == PAL_INDEXED && cColors > 0 && pulColors == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_objectsLock);
  void* h = NewHandleLocked();
  g_palettes[reinterpret_cast<uintptr_t>(h)] = {iMode, cColors};
  return h;
}

// Init installs this as the platform's DeleteObject handler. Only palettes are looked up, so a
// surface handle passed here fails.
BOOL DeleteEngineObject(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_objectsLock);
  if (g_palettes.erase(reinterpret_cast<uintptr_t>(h)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// --- the engine's own entries -------------------------------------------------

std::atomic<int> g_entryCalls[DRV_ENTRY_COUNT];

DHPDEV DefaultEnablePDEV(DEVMODEW*, LPWSTR, ULONG, HSURF*, ULONG cjCaps, ULONG* pdevcaps, ULONG cjDevInfo,
                         DEVINFO* pdi, HDEV hdev, LPWSTR, HANDLE) {
  ++g_entryCalls[INDEX_DrvEnablePDEV];
  if (pdevcaps != nullptr) {
    const GDIINFO gi = DefaultGdiInfo();
    // The caps copy is cut to cjCaps. With cjCaps of 16, only the first 16 bytes of the default
    // GDIINFO are written and the rest stay as the caller had them.
    std::memcpy(pdevcaps, &gi, std::min<size_t>(cjCaps, sizeof gi));
  }
  // A DEVINFO buffer smaller than the structure is left untouched rather than written in part.
  if (pdi != nullptr && cjDevInfo >= sizeof(DEVINFO)) {
    // The driver's palette stays: the engine only supplies what is missing.
    DEVINFO di = DefaultDevInfo();
    di.hpalDefault = pdi->hpalDefault;
    *pdi = di;
  }
  // The engine's device handle is its own device record.
  return static_cast<DHPDEV>(hdev);
}

// Every other entry only counts that it was reached; the driver never should
// forward to them with this engine, and tests see it if it does.
template <int N>
void CountingEntry() {
  ++g_entryCalls[N];
}

// The fold expression gives each slot its own CountingEntry<I> instantiation, so each index is
// counted separately.
template <int... I>
void FillOwnEntries(DRVENABLEDATA* t, std::integer_sequence<int, I...>) {
  ((t->pfn[I] = &CountingEntry<I>), ...);
}

// Placeholders keep every callback slot non-null.
template <int N>
void UnusedCallback() {}

template <int... I>
void FillCallbacks(ENGCALLBACKS* t, std::integer_sequence<int, I...>) {
  ((t->pfn[I] = &UnusedCallback<I>), ...);
}

// Every slot first gets a counting entry. The default DrvEnablePDEV then replaces its own slot and
// counts itself.
DRVENABLEDATA MakeOwnTable() {
  DRVENABLEDATA t{};
  FillOwnEntries(&t, std::make_integer_sequence<int, DRV_ENTRY_COUNT>());
  t.pfn[INDEX_DrvEnablePDEV] = reinterpret_cast<PFN>(&DefaultEnablePDEV);
  return t;
}

// Only these three callbacks do anything; every other slot holds a do-nothing placeholder.
ENGCALLBACKS MakeCallbacks() {
  ENGCALLBACKS c{};
  FillCallbacks(&c, std::make_integer_sequence<int, ENG_CALLBACK_COUNT>());
  c.pfn[INDEX_EngCreateDeviceSurface] = reinterpret_cast<PFN>(&EngCreateDeviceSurface);
  c.pfn[INDEX_EngDeleteSurface] = reinterpret_cast<PFN>(&EngDeleteSurface);
  c.pfn[INDEX_EngCreatePalette] = reinterpret_cast<PFN>(&EngCreatePalette);
  return c;
}

// The page bitmap is refused beyond this, rather than allocated.
constexpr int64_t kMaxPageBytes = int64_t{512} << 20;
// Rows not drawn yet: black, so that a driver reading outside the band it
// was given prints something visibly wrong.
constexpr uint8_t kUndrawn = 0x00;

// Call this right after the driver call it records: anything that sets the last error in between
// would pair the result with the wrong error.
CallResult Record(BOOL result) { return {result, GetLastError()}; }

}  // namespace

Image::Image(int w, int h, uint8_t grey)
    : width(w), height(h), rgb(static_cast<size_t>(std::max(w, 0)) * std::max(h, 0) * 3, grey) {}

void Image::Set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  // Pixel offset is (y * width + x) * 3. For x 1, y 2 and width 4, that is byte 27.
  uint8_t* p = Pixel(x, y);
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

bool PageResult::Ok() const {
  if (!startPage) return false;
  // A page with no bands at all still counts as Ok once its StartPage succeeded.
  return std::all_of(copyBits.begin(), copyBits.end(), [](const CallResult& c) { return bool(c); });
}

bool DocumentResult::Ok() const {
  return startDoc && endDoc && std::all_of(pages.begin(), pages.end(), [](const PageResult& p) { return p.Ok(); });
}

int LiveSurfaces() {
  std::lock_guard<std::mutex> lock(g_objectsLock);
  return static_cast<int>(g_surfaces.size());
}

std::optional<SurfaceInfo> FindSurface(HSURF hsurf) {
  std::lock_guard<std::mutex> lock(g_objectsLock);
  auto it = g_surfaces.find(reinterpret_cast<uintptr_t>(hsurf));
  if (it == g_surfaces.end()) return std::nullopt;
  // The record is copied out while the lock is held, so the result stays valid after later creates
  // or deletes.
  return SurfaceInfo{it->second.dhsurf, it->second.size, it->second.format};
}

int LivePalettes() {
  std::lock_guard<std::mutex> lock(g_objectsLock);
  return static_cast<int>(g_palettes.size());
}

GDIINFO DefaultGdiInfo() {
  GDIINFO gi{};
  gi.ulVersion = 0x5000;
  gi.ulTechnology = DT_RASPRINTER;
  gi.ulHorzSize = 105;
  gi.ulVertSize = 148;
  // 1240 x 1748 pixels at 300 dpi come to about 105 x 148 mm, which matches ulHorzSize and
  // ulVertSize.
  gi.ulHorzRes = 1240;
  gi.ulVertRes = 1748;
  gi.cBitsPixel = 1;
  gi.cPlanes = 1;
  gi.ulNumColors = 2;
  gi.flRaster = RC_BITBLT | RC_BANDING | RC_PALETTE | RC_BITMAP64;
  gi.ulLogPixelsX = 300;
  gi.ulLogPixelsY = 300;
  gi.ulDACRed = 8;
  gi.ulDACGreen = 8;
  gi.ulDACBlue = 8;
  gi.ulAspectX = 100;
  gi.ulAspectY = 100;
  // 141 is the diagonal of a 100 by 100 aspect step.
  gi.ulAspectXY = 141;
  gi.xStyleStep = 1;
  gi.yStyleStep = 1;
  gi.denStyleStep = 3;
  gi.ptlPhysOffset = {0, 0};
  gi.szlPhysSize = {1240, 1748};
  gi.ulDevicePelsDPI = 300;
  return gi;
}

DEVINFO DefaultDevInfo() {
  DEVINFO di{};
  di.cFonts = 0;
  di.iDitherFormat = BMF_1BPP;
  di.cxDither = 8;
  di.cyDither = 8;
  return di;
}

Engine::Engine(const std::string& driverPath) {
  // RTLD_NOW resolves every symbol at load, so a driver with missing imports fails here.
  // RTLD_LOCAL keeps its symbols out of the global namespace.
  library_ = dlopen(driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* why = dlerror();
    loadError_ = why != nullptr ? why : "cannot load the driver library";
    return;
  }
  auto enable = reinterpret_cast<PFN_DrvEnableDriver>(dlsym(library_, "DrvEnableDriver"));
  // The library stays open when DrvEnableDriver is missing; the destructor closes it.
  if (enable == nullptr) {
    loadError_ = "the library has no DrvEnableDriver";
    return;
  }
  Init(enable);
}

Engine::Engine(PFN_DrvEnableDriver enableDriver) {
  if (enableDriver == nullptr) {
    loadError_ = "no DrvEnableDriver";
    return;
  }
  Init(enableDriver);
}

void Engine::Init(PFN_DrvEnableDriver enableDriver) {
  // The handler is installed before DrvEnableDriver runs. The table is prefilled so that every
  // slot the driver leaves alone still holds an engine entry.
  PlatSetDeleteObjectHandler(&DeleteEngineObject);
  table_ = MakeOwnTable();
  callbacks_ = MakeCallbacks();
  if (!enableDriver(0x00020000, sizeof table_, &table_, &callbacks_)) {
    loadError_ = "DrvEnableDriver failed";
    return;
  }
  loaded_ = true;
}

Engine::~Engine() {
  // The device is torn down before dlclose, while the driver's code is still mapped.
  Disable();
  if (library_ != nullptr) dlclose(library_);
}

PFN Engine::EngineEntry(int index) {
  // Built once and kept apart from any Engine's table_, so it still returns the engine's entries
  // after a driver has overwritten slots.
  static const DRVENABLEDATA own = MakeOwnTable();
  return index >= 0 && index < DRV_ENTRY_COUNT ? own.pfn[index] : nullptr;
}

int Engine::EngineEntryCalls(int index) {
  return index >= 0 && index < DRV_ENTRY_COUNT ? g_entryCalls[index].load() : 0;
}

void Engine::ResetEngineEntryCalls() {
  for (auto& c : g_entryCalls) c = 0;
}

void Engine::FailNextPalette() { g_failNextPalette = true; }
void Engine::FailNextSurface() { g_failNextSurface = true; }

CallResult Engine::Enable(const DEVMODEW& devMode, const char16_t* portName) {
  if (!loaded_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Record(FALSE);
  }
  // Any earlier device is disabled first. The zeroed GDIINFO and DEVINFO then hold only what
  // DrvEnablePDEV writes.
  Disable();
  devMode_ = devMode;
  gdiInfo_ = GDIINFO{};
  devInfo_ = DEVINFO{};
  LPWSTR port = nullptr;
  if (portName != nullptr) {
    // portName_ keeps the text alive for the device's lifetime. A null port passes null but leaves
    // an earlier name stored.
    portName_ = portName;
    port = portName_.data();
  }
  static char16_t deviceName[] = u"Norv Kest";
  auto enablePdev = reinterpret_cast<PFN_DrvEnablePDEV>(table_.pfn[INDEX_DrvEnablePDEV]);
  // The last error is cleared before each driver call, so Record reports only what that call set.
  SetLastError(ERROR_SUCCESS);
  DHPDEV dhpdev = enablePdev(&devMode_, port, 0, nullptr, sizeof gdiInfo_, reinterpret_cast<ULONG*>(&gdiInfo_),
                             sizeof devInfo_, &devInfo_, static_cast<HDEV>(this), deviceName, library_);
  if (dhpdev == nullptr) return Record(FALSE);
  dhpdev_ = dhpdev;

  // The engine renders the page it was told about.
  const int64_t w = gdiInfo_.ulHorzRes;
  const int64_t h = gdiInfo_.ulVertRes;
  // Example: a width of 1240 gives 3720 bytes, already aligned; a width of 1241 gives 3723, which
  // rounds up to 3724.
  const int64_t stride = (w * 3 + 3) & ~int64_t{3};  // rows kept 4-byte aligned
  // The product is taken in int64, so it cannot overflow. Example: 3720 * 1748 = 6,502,560 bytes,
  // well under the limit. Disable is needed here because dhpdev_ is already set.
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535 || stride * h > kMaxPageBytes) {
    Disable();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Record(FALSE);
  }
  pageWidth_ = static_cast<int>(w);
  pageHeight_ = static_cast<int>(h);
  stride_ = static_cast<int>(stride);
  bits_.assign(static_cast<size_t>(stride * h), kUndrawn);

  auto enableSurface = reinterpret_cast<PFN_DrvEnableSurface>(table_.pfn[INDEX_DrvEnableSurface]);
  SetLastError(ERROR_SUCCESS);
  hsurf_ = enableSurface(dhpdev_);
  if (hsurf_ == nullptr) {
    // The error is saved before Disable, because Disable calls driver entries and DeleteObject,
    // which may overwrite it.
    const CallResult failed = Record(FALSE);
    Disable();
    SetLastError(failed.error);
    return failed;
  }
  deviceSurface_ = SURFOBJ{};
  // A surface that was not made through the engine's callback is not found, and its dhsurf, size
  // and format stay zero.
  if (const auto info = FindSurface(hsurf_)) {
    deviceSurface_.dhsurf = info->dhsurf;
    deviceSurface_.sizlBitmap = info->size;
    deviceSurface_.iBitmapFormat = info->format;
  }
  deviceSurface_.hsurf = hsurf_;
  deviceSurface_.dhpdev = dhpdev_;
  deviceSurface_.hdev = static_cast<HDEV>(this);
  deviceSurface_.iType = STYPE_DEVICE;
  return Record(TRUE);
}

void Engine::Disable() {
  // The early return makes a repeated Disable do nothing. The surface goes before the PDEV it
  // belongs to.
  if (dhpdev_ == nullptr) return;
  if (hsurf_ != nullptr) {
    reinterpret_cast<PFN_DrvDisableSurface>(table_.pfn[INDEX_DrvDisableSurface])(dhpdev_);
    hsurf_ = nullptr;
  }
  reinterpret_cast<PFN_DrvDisablePDEV>(table_.pfn[INDEX_DrvDisablePDEV])(dhpdev_);
  dhpdev_ = nullptr;
  // The device's default palette goes with the device.
  if (devInfo_.hpalDefault != nullptr) {
    // This reaches DeleteEngineObject through the handler installed in Init.
    DeleteObject(devInfo_.hpalDefault);
    devInfo_.hpalDefault = nullptr;
  }
  bits_.clear();
  // The page memory is released now, not kept until the next Enable.
  bits_.shrink_to_fit();
  pageWidth_ = pageHeight_ = stride_ = 0;
}

void Engine::PoisonPage() { std::fill(bits_.begin(), bits_.end(), kUndrawn); }

void Engine::DrawRows(const Image& page, int y0, int y1) {
  if (y1 <= y0) return;
  // Rows past the image, or every row of an empty image, are passed with null data and so come out
  // white.
  if (y0 >= page.height || page.width <= 0) {
    DrawRows(y0, y1 - y0, nullptr, 0, 0);
    return;
  }
  // Example: an image 100 rows high with y0 90 and y1 120 copies image rows 90 to 99, then whitens
  // page rows 100 to 119.
  const int drawn = std::min(y1, page.height) - y0;
  DrawRows(y0, drawn, page.Pixel(0, y0), page.width, static_cast<size_t>(page.width) * 3);
  if (y0 + drawn < y1) DrawRows(y0 + drawn, y1 - y0 - drawn, nullptr, 0, 0);
}

void Engine::DrawRows(int y0, int rows, const uint8_t* rgb, int width, size_t stride) {
  // A wider source is cut at the page width; a narrower one leaves the right part of the row
  // white.
  const int w = rgb == nullptr ? 0 : std::clamp(width, 0, pageWidth_);
  for (int i = 0; i < rows; ++i) {
    const int y = y0 + i;
    // Skipped rows still advance i, so source row i stays paired with page row y0 + i.
    if (y < 0 || y >= pageHeight_) continue;
    // Row y from the top lives (height - 1 - y) rows into the memory.
    uint8_t* row = bits_.data() + static_cast<size_t>(pageHeight_ - 1 - y) * stride_;
    // Only width * 3 bytes are whitened; the alignment padding keeps its earlier contents.
    std::fill(row, row + static_cast<size_t>(pageWidth_) * 3, 0xFF);
    if (w == 0) continue;
    const uint8_t* src = rgb + static_cast<size_t>(i) * stride;
    for (int x = 0; x < w; ++x) {
      // Memory holds blue first, as 24-bit bitmaps do, so red and blue swap places.
      row[x * 3 + 0] = src[x * 3 + 2];
      row[x * 3 + 1] = src[x * 3 + 1];
      row[x * 3 + 2] = src[x * 3 + 0];
    }
  }
}

SURFOBJ Engine::SourceSurface() {
  SURFOBJ so{};
  so.hdev = static_cast<HDEV>(this);
  so.sizlBitmap = {pageWidth_, pageHeight_};
  so.cjBits = static_cast<ULONG>(bits_.size());
  so.pvBits = bits_.data();
  // pvScan0 points at the top page row, which is the last in memory; the negative lDelta walks
  // down the page toward the buffer's start.
  so.pvScan0 = bits_.data() + static_cast<size_t>(pageHeight_ - 1) * stride_;
  so.lDelta = -stride_;
  so.iBitmapFormat = BMF_24BPP;
  so.iType = STYPE_BITMAP;
  return so;
}

CallResult Engine::StartDoc() {
  if (!Enabled()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Record(FALSE);
  }
  // Static and non-const, because the entry takes an LPWSTR that must stay valid.
  static char16_t docName[] = u"document";
  auto startDoc = reinterpret_cast<PFN_DrvStartDoc>(table_.pfn[INDEX_DrvStartDoc]);
  SetLastError(ERROR_SUCCESS);
  return Record(startDoc(&deviceSurface_, docName, 1));
}

CallResult Engine::StartPage(bool keepPage) {
  if (!Enabled()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Record(FALSE);
  }
  auto startPage = reinterpret_cast<PFN_DrvStartPage>(table_.pfn[INDEX_DrvStartPage]);
  SetLastError(ERROR_SUCCESS);
  const CallResult started = Record(startPage(&deviceSurface_));
  // The page is poisoned only after the driver accepted the page start.
  if (started && !keepPage) PoisonPage();
  return started;
}

CallResult Engine::CopyRows(int y0, int y1) {
  if (!Enabled()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Record(FALSE);
  }
  auto copyBits = reinterpret_cast<PFN_DrvCopyBits>(table_.pfn[INDEX_DrvCopyBits]);
  SURFOBJ source = SourceSurface();
  y0 = std::clamp(y0, 0, pageHeight_);
  // y1 is clamped against the clamped y0, so a reversed range becomes empty. y0 50 with y1 20
  // gives rows 50 to 50.
  y1 = std::clamp(y1, y0, pageHeight_);
  RECTL rect{0, y0, pageWidth_, y1};
  // The origin equals the rectangle's corner, so source and destination rows coincide.
  POINTL origin = {rect.left, rect.top};
  SetLastError(ERROR_SUCCESS);
  return Record(copyBits(&deviceSurface_, &source, nullptr, nullptr, &rect, &origin));
}

CallResult Engine::EndDoc(FLONG flags) {
  if (!Enabled()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Record(FALSE);
  }
  auto endDoc = reinterpret_cast<PFN_DrvEndDoc>(table_.pfn[INDEX_DrvEndDoc]);
  SetLastError(ERROR_SUCCESS);
  return Record(endDoc(&deviceSurface_, flags));
}

DocumentResult Engine::PrintDocument(const std::vector<Image>& pages, int bandHeight) {
  DocumentResult doc;
  doc.startDoc = StartDoc();
  // Without a device, the StartDoc failure also stands as the EndDoc result and DrvEndDoc is not
  // called.
  if (!Enabled()) {
    doc.endDoc = doc.startDoc;
    return doc;
  }
  // An enabled device whose StartDoc failed prints no pages, but DrvEndDoc still runs.
  bool going = bool(doc.startDoc);
  for (size_t i = 0; going && i < pages.size(); ++i) {
    PageResult page;
    page.startPage = StartPage();
    // A failed page start is recorded and ends the page loop; DrvEndDoc still follows.
    if (!page.startPage) {
      doc.pages.push_back(std::move(page));
      break;
    }
    if (pageStarted_) pageStarted_(static_cast<int>(i));
    // A band of rows cannot make up whole columns: a page wider than tall is
    // handed over in one piece.
    const bool whole = bandHeight <= 0 || !CanBand();
    // The whole-page case has a band as tall as the page, so the loop runs exactly once.
    const int band = whole ? pageHeight_ : bandHeight;
    for (int y0 = 0; y0 < pageHeight_; y0 += band) {
      const int y1 = std::min(pageHeight_, y0 + band);
      DrawRows(pages[i], y0, y1);
      page.copyBits.push_back(whole ? CopyRows(0, pageHeight_) : CopyRows(y0, y1));
      // The first failed band stops this page and every later one; the partial page is still
      // recorded.
      if (!page.copyBits.back()) {
        going = false;
        break;
      }
    }
    doc.pages.push_back(std::move(page));
  }
  doc.endDoc = EndDoc(0);
  return doc;
}

}  // namespace engine
