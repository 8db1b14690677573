#include "app/drivers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "app/device_uri.h"
#include "app/jobs.h"
#include "app/testpage.h"
#include "app/virtual_setup.h"
#include "app/worker_host.h"
#include "tools/port_discovery.h"

namespace kestapp {

namespace {

struct NamedSize {
  int code;
  int widthMm;
  int lengthMm;
  const char* name;
};

// Each build's paper codes with their label sizes. The 203 dpi build gives
// codes 9 and 13 no size of their own: they print as 5 and 1.
constexpr NamedSize kSizes300[] = {{1, 48, 68, "om_kest1_48x68mm"},
                                   {5, 72, 102, "om_kest5_72x102mm"},
                                   {9, 104, 147, "om_kest9_104x147mm"},
                                   {13, 80, 113, "om_kest13_80x113mm"}};
constexpr NamedSize kSizes203[] = {{1, 48, 68, "om_kest1_48x68mm"}, {5, 80, 113, "om_kest5_80x113mm"}};

// Labels come off a roll: any width the printers take, any length up to what
// one page bitmap should hold.
constexpr char kRollMin[] = "roll_min_48x10mm";
constexpr char kRollMax[] = "roll_max_104x300mm";

pappl_pr_driver_t g_drivers[] = {
    {const_cast<char*>("kest_300"), const_cast<char*>("Norv Kest 300 dpi"), nullptr, nullptr},
    {const_cast<char*>("kest_300_colour"), const_cast<char*>("Norv Kest 300 dpi, colour"), nullptr, nullptr},
    {const_cast<char*>("kest_203"), const_cast<char*>("Norv Kest 203 dpi"), nullptr, nullptr},
    {const_cast<char*>("kest_203_colour"), const_cast<char*>("Norv Kest 203 dpi, colour"), nullptr, nullptr},
};

template <size_t N>
const NamedSize* Find(const NamedSize (&table)[N], int widthHmm, int lengthHmm) {
  for (const NamedSize& s : table) {
    if (std::abs(s.widthMm * 100 - widthHmm) <= 100 && std::abs(s.lengthMm * 100 - lengthHmm) <= 100) return &s;
  }
  return nullptr;
}

void SetMediaCol(pappl_media_col_t* col, const NamedSize& s, const char* source, const char* type) {
  std::memset(col, 0, sizeof *col);
  std::snprintf(col->size_name, sizeof col->size_name, "%s", s.name);
  std::snprintf(col->source, sizeof col->source, "%s", source);
  std::snprintf(col->type, sizeof col->type, "%s", type);
  col->size_width = s.widthMm * 100;
  col->size_length = s.lengthMm * 100;
  col->tracking = PAPPL_MEDIA_TRACKING_GAP;
}

void DeletePrinter(pappl_printer_t*, pappl_pr_driver_data_t* data) {
  delete static_cast<WorkerHost*>(data->extension);
  data->extension = nullptr;
}

// A raster document (PWG or Apple raster) that names no media prints on its
// first page's size, as the sender laid it out, not on the printer's default.
// PAPPL hands the raster's page header to the page's start only, so such a
// job starts the driver's job there: these wrap the job callbacks.
struct JobCallbacks {
  pappl_pr_rstartjob_cb_t startJob = nullptr;
  pappl_pr_rstartpage_cb_t startPage = nullptr;
  pappl_pr_rendjob_cb_t endJob = nullptr;
};
// SetJobCallbacks gives every printer the same ones: taken once.
JobCallbacks g_inner;
std::once_flag g_innerOnce;
// Jobs whose driver job starts with their first page. Their job data stays
// empty until then; PAPPL ends every job it started, so none is left here.
std::mutex g_waitingLock;
std::set<pappl_job_t*> g_waitingForFirstPage;

bool TakeWaiting(pappl_job_t* job) {
  std::lock_guard<std::mutex> lock(g_waitingLock);
  return g_waitingForFirstPage.erase(job) > 0;
}

// The size of a raster page, its pixels at its resolution; false when the
// header gives none.
bool MediaFromPageHeader(const cups_page_header2_t& h, pappl_media_col_t* media) {
  if (h.cupsWidth == 0 || h.cupsHeight == 0 || h.HWResolution[0] == 0 || h.HWResolution[1] == 0) return false;
  media->size_width = static_cast<int>(std::lround(h.cupsWidth * 2540.0 / h.HWResolution[0]));
  media->size_length = static_cast<int>(std::lround(h.cupsHeight * 2540.0 / h.HWResolution[1]));
  const pwg_media_t* pwg = pwgMediaForSize(media->size_width, media->size_length);
  std::snprintf(media->size_name, sizeof media->size_name, "%s", pwg ? pwg->pwg : "");
  return true;
}

bool SizeFromFirstPage(pappl_job_t* job) {
  const char* format = papplJobGetFormat(job);
  if (format == nullptr || (std::strcmp(format, "image/pwg-raster") != 0 && std::strcmp(format, "image/urf") != 0)) {
    return false;
  }
  if (papplJobGetAttribute(job, "media") != nullptr) return false;
  // A media-col may name only the roll or the type, leaving the size open.
  ipp_attribute_t* col = papplJobGetAttribute(job, "media-col");
  ipp_t* members = col ? ippGetCollection(col, 0) : nullptr;
  return members == nullptr || (ippFindAttribute(members, "media-size", IPP_TAG_ZERO) == nullptr &&
                                ippFindAttribute(members, "media-size-name", IPP_TAG_ZERO) == nullptr);
}

bool StartJobSized(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  if (!SizeFromFirstPage(job)) return g_inner.startJob(job, options, device);
  std::lock_guard<std::mutex> lock(g_waitingLock);
  g_waitingForFirstPage.insert(job);
  return true;
}

bool StartPageSized(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page) {
  if (TakeWaiting(job)) {
    pappl_pr_options_t sized = *options;
    if (!MediaFromPageHeader(options->header, &sized.media)) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The raster's first page has no size.");
      papplJobSetMessage(job, "The raster's first page has no size.");
      return false;
    }
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "No media named: the label is the raster's page, %s.", sized.media.size_name);
    if (!g_inner.startJob(job, &sized, device)) return false;
  }
  return g_inner.startPage(job, options, device, page);
}

bool EndJobSized(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  if (TakeWaiting(job)) {
    // No page came: no driver job was started.
    return !papplJobIsCanceled(job);
  }
  return g_inner.endJob(job, options, device);
}

void StartJobsWithTheirPageSize(pappl_pr_driver_data_t* data) {
  std::call_once(g_innerOnce, [data] { g_inner = {data->rstartjob_cb, data->rstartpage_cb, data->rendjob_cb}; });
  data->rstartjob_cb = StartJobSized;
  data->rstartpage_cb = StartPageSized;
  data->rendjob_cb = EndJobSized;
}

}  // namespace

pappl_pr_driver_t* Drivers(int* count) {
  *count = static_cast<int>(sizeof g_drivers / sizeof g_drivers[0]);
  return g_drivers;
}

int PaperCodeFor(int dpi, int widthHmm, int lengthHmm) {
  const NamedSize* s = dpi == 203 ? Find(kSizes203, widthHmm, lengthHmm) : Find(kSizes300, widthHmm, lengthHmm);
  return s ? s->code : 256;
}

const char* DriverForDeviceId(const char* deviceId) {
  if (deviceId == nullptr) return nullptr;
  // The models without "300DPI" in their description print at 203 dpi; the
  // generic printer at 300 dpi, as kestprint assumes.
  switch (tools::ModelCodeFromDeviceId(deviceId)) {
    case 1:
    case 2:
    case 3:
      return "kest_203";
    case 4:
    case 5:
    case 6:
    case 7:
      return "kest_300";
    default:
      return nullptr;
  }
}

const char* AutoAddCallback(const char*, const char*, const char* deviceId, void*) {
  return DriverForDeviceId(deviceId);
}

bool DriverCallback(pappl_system_t* system, const char* driverName, const char* deviceUri, const char*,
                    pappl_pr_driver_data_t* data, ipp_t**, void*) {
  const bool colour = std::strstr(driverName, "_colour") != nullptr;
  int dpi = 0;
  if (std::strncmp(driverName, "kest_300", 8) == 0) dpi = 300;
  if (std::strncmp(driverName, "kest_203", 8) == 0) dpi = 203;
  DeviceTarget target;
  std::string error;
  if (dpi == 0 || !ParseDeviceUri(deviceUri, &target, &error) ||
      (target.scheme == "virtual" && !CheckVirtualOptions(target, &error))) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Cannot use driver '%s' with '%s': %s", driverName, deviceUri,
             error.empty() ? "unknown driver" : error.c_str());
    return false;
  }

  data->extension = new WorkerHost(dpi, deviceUri);
  data->delete_cb = DeletePrinter;
  SetJobCallbacks(data);
  StartJobsWithTheirPageSize(data);
  data->testpage_cb = TestPageCallback;

  std::snprintf(data->make_and_model, sizeof data->make_and_model, "Norv Kest %d dpi%s", dpi,
                colour ? " colour" : "");
  data->kind = PAPPL_KIND_LABEL;
  data->ppm = 10;
  data->ppm_color = colour ? 5 : 0;
  data->format = nullptr;  // no raw format: every page goes through the driver
  data->orient_default = IPP_ORIENT_NONE;
  data->quality_default = IPP_QUALITY_NORMAL;
  data->scaling_default = PAPPL_SCALING_FIT;  // the image fits the label
  data->content_default = PAPPL_CONTENT_AUTO;
  if (colour) {
    data->color_supported = static_cast<pappl_color_mode_t>(PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR |
                                                            PAPPL_COLOR_MODE_MONOCHROME);
    data->color_default = PAPPL_COLOR_MODE_AUTO;
    data->raster_types =
        static_cast<pappl_raster_type_t>(PAPPL_PWG_RASTER_TYPE_SGRAY_8 | PAPPL_PWG_RASTER_TYPE_SRGB_8);
  } else {
    data->color_supported = PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  }
  data->duplex = PAPPL_DUPLEX_NONE;
  data->sides_supported = PAPPL_SIDES_ONE_SIDED;
  data->sides_default = PAPPL_SIDES_ONE_SIDED;
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = dpi;
  data->x_default = data->y_default = dpi;
  data->borderless = true;
  data->left_right = 0;
  data->bottom_top = 0;

  data->num_media = 0;
  const NamedSize* first = nullptr;
  if (dpi == 203) {
    for (const NamedSize& s : kSizes203) data->media[data->num_media++] = s.name;
    first = &kSizes203[0];  // the build's default paper is 48 x 68 mm
  } else {
    for (const NamedSize& s : kSizes300) data->media[data->num_media++] = s.name;
    first = &kSizes300[3];  // code 13, the default device mode's paper
  }
  data->media[data->num_media++] = kRollMin;
  data->media[data->num_media++] = kRollMax;
  data->num_source = 1;
  data->source[0] = "main-roll";
  data->num_type = 1;
  data->type[0] = "labels";
  data->tracking_supported = PAPPL_MEDIA_TRACKING_GAP;
  SetMediaCol(&data->media_default, *first, "main-roll", "labels");
  data->media_ready[0] = data->media_default;
  return true;
}

}  // namespace kestapp
