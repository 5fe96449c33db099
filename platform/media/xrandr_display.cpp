/*
 * Lists the outputs of an X display, reads their sizes and switches an output to another of its
 * modes. Each public method takes the lock, fetches a fresh set of screen resources and follows
 * ids through it: output name to output, output to CRTC, CRTC to mode. Nothing is cached between
 * calls, so a change made by another client is seen at the next one. The replies are held by small
 * owner structs, which free them on each of the many early returns. ChangeSize alone alters the
 * display, in an order that keeps the CRTCs inside the screen.
 */
#include "platform/media/xrandr_display.h"

#include "platform/x11/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>

namespace Zephorama::platform {

namespace {

constexpr double kMillimetresPerInch = 25.4;
constexpr double kFallbackDotsPerInch = 96.0;

// Owners of the RandR replies.
struct Resources {
  // Takes the configuration the server already holds instead of having it probe the outputs again,
  // which can be slow. A failed request leaves a null value, which callers test before use.
  explicit Resources(Display* display)
      : value(XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display))) {}
  ~Resources() {
    if (value) XRRFreeScreenResources(value);
  }
  XRRScreenResources* value;
};

// Output and CRTC ids come from a resources reply and can be out of date by the time they are
// asked about, so the value here may be null as well.
struct OutputInfo {
  OutputInfo(Display* display, XRRScreenResources* resources, RROutput output)
      : value(XRRGetOutputInfo(display, resources, output)) {}
  ~OutputInfo() {
    if (value) XRRFreeOutputInfo(value);
  }
  XRROutputInfo* value;
};

struct CrtcInfo {
  CrtcInfo(Display* display, XRRScreenResources* resources, RRCrtc crtc)
      : value(XRRGetCrtcInfo(display, resources, crtc)) {}
  ~CrtcInfo() {
    if (value) XRRFreeCrtcInfo(value);
  }
  XRRCrtcInfo* value;
};

// The result points into `resources` and is valid only as long as that reply is. An id of None, as
// on a CRTC that is off, finds nothing.
const XRRModeInfo* FindMode(XRRScreenResources* resources, RRMode id) {
  for (int i = 0; i < resources->nmode; ++i) {
    if (resources->modes[i].id == id) return &resources->modes[i];
  }
  return nullptr;
}

// Asks the server about one output after another until the name matches exactly. The id returned
// stays usable after the info it was found through is freed.
RROutput FindOutput(Display* display, XRRScreenResources* resources, const std::string& name) {
  for (int i = 0; i < resources->noutput; ++i) {
    OutputInfo info(display, resources, resources->outputs[i]);
    if (info.value && name == info.value->name) return resources->outputs[i];
  }
  return None;
}

// The name of the provider that drives the output, if any.
std::string ProviderName(Display* display, XRRScreenResources* resources, RROutput output) {
  std::string name;
  XRRProviderResources* providers = XRRGetProviderResources(display, DefaultRootWindow(display));
  if (providers == nullptr) return name;
  // Stops at the first provider that lists the output and has a name. Each info is freed within
  // its own round, the list after the loop.
  for (int i = 0; i < providers->nproviders && name.empty(); ++i) {
    XRRProviderInfo* info = XRRGetProviderInfo(display, resources, providers->providers[i]);
    if (info == nullptr) continue;
    if (std::find(info->outputs, info->outputs + info->noutputs, output) != info->outputs + info->noutputs) {
      name = info->name;
    }
    XRRFreeProviderInfo(info);
  }
  XRRFreeProviderResources(providers);
  return name;
}

struct ScreenArea {
  int width = 0;
  int height = 0;
};

// The screen that holds every active CRTC, with `changed` at its new size.
ScreenArea AreaWith(Display* display, XRRScreenResources* resources, RRCrtc changed, DisplaySize size) {
  ScreenArea area;
  for (int i = 0; i < resources->ncrtc; ++i) {
    CrtcInfo crtc(display, resources, resources->crtcs[i]);
    // A CRTC without a mode shows nothing and must not stretch the screen.
    if (!crtc.value || crtc.value->mode == None) continue;
    const bool is_changed = resources->crtcs[i] == changed;
    const int width = is_changed ? static_cast<int>(size.width) : static_cast<int>(crtc.value->width);
    const int height = is_changed ? static_cast<int>(size.height) : static_cast<int>(crtc.value->height);
    // The far edge counts, not the width alone: a CRTC at x = 1920 that is 1280 wide needs a
    // screen 3200 wide.
    area.width = std::max(area.width, crtc.value->x + width);
    area.height = std::max(area.height, crtc.value->y + height);
  }
  return area;
}

// Read from the server: Xlib's own screen record is not updated by a resize.
ScreenArea RootArea(Display* display) {
  Window root = None;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  // A failed request leaves the zeros in place, which ChangeSize then treats as a screen that has
  // to grow.
  XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border, &depth);
  return ScreenArea{static_cast<int>(width), static_cast<int>(height)};
}

// RandR wants the physical size along with the pixels, so the density of Xlib's screen record is
// kept: with 1920 pixels on 508 mm, a width of 1280 becomes 338 mm. Where the record has no usable
// size, 96 dots per inch stand in, and 1000 pixels make 264 mm.
void SetScreenArea(Display* display, ScreenArea area) {
  const int screen = DefaultScreen(display);
  const int pixels = DisplayWidth(display, screen);
  const int millimetres = DisplayWidthMM(display, screen);
  const double per_pixel = (pixels > 0 && millimetres > 0) ? static_cast<double>(millimetres) / pixels
                                                           : kMillimetresPerInch / kFallbackDotsPerInch;
  XRRSetScreenSize(display, DefaultRootWindow(display), area.width, area.height,
                   static_cast<int>(area.width * per_pixel), static_cast<int>(area.height * per_pixel));
}

}  // namespace

std::unique_ptr<XRandrDisplay> XRandrDisplay::Open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return nullptr;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // The version is asked for only once the extension is known to exist. Outputs and CRTCs came
  // with RandR 1.2, so 1.1 is turned away while 1.2 and 2.0 pass.
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      major < 1 || (major == 1 && minor < 2)) {
    XCloseDisplay(display);
    return nullptr;
  }
  // Watched only after the checks, so the failure path above can close the connection without a
  // Forget.
  X11ErrorTrap::Watch(display);
  return std::unique_ptr<XRandrDisplay>(new XRandrDisplay(display));
}

XRandrDisplay::XRandrDisplay(_XDisplay* display) : display_(display) {}

// Forget comes first, while the pointer still names an open connection.
XRandrDisplay::~XRandrDisplay() {
  X11ErrorTrap::Forget(display_);
  XCloseDisplay(display_);
}

std::vector<DisplayDevice> XRandrDisplay::Devices() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<DisplayDevice> devices;
  Resources resources(display_);
  if (!resources.value) return devices;
  const RROutput primary = XRRGetOutputPrimary(display_, DefaultRootWindow(display_));
  // Makes sure that at most one device carries the primary flag. If the chosen primary output is
  // not attached, no device gets it.
  bool primary_given = false;
  for (int i = 0; i < resources.value->noutput; ++i) {
    const RROutput output = resources.value->outputs[i];
    OutputInfo info(display_, resources.value, output);
    if (!info.value) continue;
    DisplayDevice device;
    device.name = info.value->name;
    device.description = ProviderName(display_, resources.value, output);
    if (device.description.empty()) device.description = device.name;
    const bool attached = info.value->connection == RR_Connected && info.value->crtc != None;
    if (attached) device.state_flags |= kDisplayAttachedToDesktop;
    // Without a chosen primary output, the first attached one is.
    if (attached && !primary_given && (primary == None || primary == output)) {
      device.state_flags |= kDisplayPrimary;
      primary_given = true;
    }
    devices.push_back(device);
  }
  return devices;
}

// Gives the size of the mode itself, as OfferedSizes does, so the two can be compared. An output
// that is unknown, switched off or unreadable gives nothing.
std::optional<DisplaySize> XRandrDisplay::CurrentSize(const std::string& device) {
  std::lock_guard<std::mutex> guard(lock_);
  Resources resources(display_);
  if (!resources.value) return std::nullopt;
  const RROutput output = FindOutput(display_, resources.value, device);
  if (output == None) return std::nullopt;
  OutputInfo info(display_, resources.value, output);
  if (!info.value || info.value->crtc == None) return std::nullopt;
  CrtcInfo crtc(display_, resources.value, info.value->crtc);
  if (!crtc.value) return std::nullopt;
  const XRRModeInfo* mode = FindMode(resources.value, crtc.value->mode);
  if (mode == nullptr) return std::nullopt;
  return DisplaySize{mode->width, mode->height};
}

// The steps of CurrentSize again, naming the one that fails.
std::string XRandrDisplay::CurrentSizeFailure(const std::string& device) {
  // This is a new look with its own lock and replies, so the display may have changed since
  // CurrentSize gave up; "none" means that each step succeeds now.
  std::lock_guard<std::mutex> guard(lock_);
  Resources resources(display_);
  if (!resources.value) return "the screen resources cannot be read";
  const RROutput output = FindOutput(display_, resources.value, device);
  if (output == None) return "no output " + device;
  OutputInfo info(display_, resources.value, output);
  if (!info.value) return "output " + device + " cannot be read";
  if (info.value->crtc == None) return "output " + device + " is switched off";
  CrtcInfo crtc(display_, resources.value, info.value->crtc);
  if (!crtc.value) return "the CRTC of output " + device + " cannot be read";
  if (FindMode(resources.value, crtc.value->mode) == nullptr) return "output " + device + " shows no known mode";
  return "none";
}

std::vector<DisplaySize> XRandrDisplay::OfferedSizes(const std::string& device) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<DisplaySize> sizes;
  Resources resources(display_);
  if (!resources.value) return sizes;
  const RROutput output = FindOutput(display_, resources.value, device);
  if (output == None) return sizes;
  OutputInfo info(display_, resources.value, output);
  if (!info.value) return sizes;
  // Modes that differ only in refresh rate give the same size, so a size can appear more than
  // once. The order is that of the output's own mode list.
  for (int i = 0; i < info.value->nmode; ++i) {
    if (const XRRModeInfo* mode = FindMode(resources.value, info.value->modes[i])) {
      sizes.push_back(DisplaySize{mode->width, mode->height});
    }
  }
  return sizes;
}

// The screen grows before the CRTC takes a larger mode and shrinks after it
// took a smaller one, so that the CRTC always fits the screen.
DisplayChangeResult XRandrDisplay::ChangeSize(const std::string& device, DisplaySize size) {
  std::lock_guard<std::mutex> guard(lock_);
  Resources resources(display_);
  if (!resources.value) return DisplayChangeResult::kFailed;
  RROutput output = FindOutput(display_, resources.value, device);
  if (output == None) return DisplayChangeResult::kNoSuchDevice;
  OutputInfo info(display_, resources.value, output);
  if (!info.value || info.value->crtc == None) return DisplayChangeResult::kNoSuchDevice;
  RRMode chosen = None;
  // Takes the first mode in the output's list with exactly this size; when several refresh rates
  // share it, the list order decides.
  for (int i = 0; i < info.value->nmode && chosen == None; ++i) {
    const XRRModeInfo* mode = FindMode(resources.value, info.value->modes[i]);
    if (mode && mode->width == size.width && mode->height == size.height) chosen = mode->id;
  }
  if (chosen == None) return DisplayChangeResult::kNoSuchMode;
  CrtcInfo crtc(display_, resources.value, info.value->crtc);
  if (!crtc.value) return DisplayChangeResult::kFailed;

  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  XRRGetScreenSizeRange(display_, DefaultRootWindow(display_), &min_width, &min_height, &max_width, &max_height);
  const ScreenArea target = AreaWith(display_, resources.value, info.value->crtc, size);
  // Tested before anything is changed, so a size beyond the server's limit leaves the display as
  // it was.
  if (target.width > max_width || target.height > max_height) return DisplayChangeResult::kFailed;
  const ScreenArea current = RootArea(display_);

  // Drops errors left from earlier requests, so that the Take at the end speaks for this change
  // only.
  X11ErrorTrap::Take(display_);
  // Keeps other clients' requests out between the screen and CRTC steps, which only fit together
  // as a whole. No return may be added before XUngrabServer, or the display stays blocked for the
  // others.
  XGrabServer(display_);
  // Covers the old and the new layout at once. With two 1920x1080 outputs side by side, taking the
  // right one to 1280x720 gives a target of 3200x1080 but a grown size of 3840x1080, so the screen
  // shrinks only afterwards; taking it to 2560x1440 grows the screen to 4480x1440 first.
  const ScreenArea grown{std::max(current.width, target.width), std::max(current.height, target.height)};
  if (grown.width != current.width || grown.height != current.height) SetScreenArea(display_, grown);
  // Growing the screen renews the configuration time the CRTC request must carry.
  Resources renewed(display_);
  XRRScreenResources* current_resources = renewed.value ? renewed.value : resources.value;
  // Only the mode is new: position, rotation and the set of outputs are passed back as read, since
  // this request replaces the CRTC's whole configuration.
  const Status status = XRRSetCrtcConfig(display_, current_resources, info.value->crtc, CurrentTime, crtc.value->x,
                                         crtc.value->y, chosen, crtc.value->rotation, crtc.value->outputs,
                                         crtc.value->noutput);
  // Shrinks only after success; when the mode was refused, the CRTC still needs its old room.
  if (status == RRSetConfigSuccess && (target.width != grown.width || target.height != grown.height)) {
    SetScreenArea(display_, target);
  }
  XUngrabServer(display_);
  // Xlib buffers requests and reports their errors later. The sync sends the ungrab and waits
  // until errors from the steps above have arrived, so the check below can see them.
  XSync(display_, False);
  if (status != RRSetConfigSuccess || X11ErrorTrap::Take(display_) != 0) return DisplayChangeResult::kFailed;
  return DisplayChangeResult::kChanged;
}

// An unset or empty DISPLAY returns with no failure text, since there was no display to try; a
// display that was tried and did not open gets one.
DisplayModesOpening OpenDisplayModes() {
  DisplayModesOpening opening;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return opening;
  opening.modes = XRandrDisplay::Open(name);
  if (!opening.modes) opening.failure = std::string("the X display ") + name + " does not open or offers no RandR 1.2";
  return opening;
}

}  // namespace Zephorama::platform
