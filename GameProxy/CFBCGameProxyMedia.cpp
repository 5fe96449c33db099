// The media side of the frame-buffer-capture proxy: the shared status and
// the command list set up once, the grabber and the encode manager built at
// every game start, and the reports of the media objects handed to the
// callback table on the reporting thread.
#include <utility>

#include "GSINNER.pb.h"
#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/FBCObjectEx/DesktopEncoderFactory.h"
#include "GameProxy/FBCObjectEx/WindowsGraphicsCapture.h"
#include "GameProxy/GameProxyCallbacks.h"
#include "GameProxy/GameProxyCfg.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

// Fills only what the caller left unset, so a display or grabber maker given in the options wins
// over these defaults.
CFBCGameProxy::Options CFBCGameProxy::WithMediaDefaults(Options options) {
  if (options.window_capture.display == nullptr) options.window_capture.display = options.display;
  if (!options.window_capture.make_grabber) {
    options.window_capture.make_grabber = []() -> IWindowCaptureGrabber* { return new WindowsGraphicsCapture(); };
  }
  return options;
}

void CFBCGameProxy::InitializeMediaObjects(IGameProxy* owner) {
  status_.SetRunState(0);
  // The media objects reach the callback table through this proxy.
  status_.SetOwner(owner != nullptr ? this : nullptr);
  // The flag is inverted: with client_cursor set the value is 0, without it 1.
  status_.SetDrawCursor(GetProxyCfg().client_cursor ? 0 : 1);
  cmd_list_.SetGlobalStatus(&status_);
}

// Tears down the previous game's media objects, then picks a grabber by mode. False means a known
// mode could not start; an unknown mode is only logged and returns true, so the caller goes on
// without a grabber.
bool CFBCGameProxy::StartCapture(std::int32_t grab_mode) {
  status_.SetRunState(0);
  ReleaseMediaObjects();
  const GameProxyCfg& cfg = GetProxyCfg();
  status_.SetMultiEncoderMode(cfg.multi_encoder ? 0 : 1);
  // Exactly 1 turns sync on; a configured 0 or 2 both end up as 0.
  status_.SetSyncMode(cfg.sync_mode == 1 ? 1 : 0);
  status_.SetFrameRate(60);
  switch (grab_mode) {
    case IFBCGlobalStatus::kGrabDesktopDuplication:
      status_.SetGrabMode(IFBCGlobalStatus::kGrabDesktopDuplication);
      return StartDesktopCapture();
    case IFBCGlobalStatus::kGrabWindowsCaptureDesktop:
    case IFBCGlobalStatus::kGrabWindowsCaptureGameWindow:
      return StartWindowCapture(grab_mode);
    default:
      ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::StartGame] no grabber for grab mode " << grab_mode;
      return true;
  }
}

// The order matters: the status goes in before InitGrabObject, and the encode manager before
// Start, so the grabber has both by the time it runs.
bool CFBCGameProxy::StartDesktopCapture() {
  IGrabObjectEx* grabber = new CDesktopGrabObjectEx2(options_.desktop_grab);
  {
    // The lock covers only the change of grabber_. Initialising and starting go on through the raw
    // pointer without it, so GenIFrame and EncodeManager are not held up meanwhile; grabber_ keeps
    // the object alive until ReleaseMediaObjects.
    std::lock_guard<std::mutex> guard(media_lock_);
    grabber_.reset(grabber);
  }
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::StartGame] ############# Desktop duplication Grab";
  grabber->SetGlobalStatus(&status_);
  if (!grabber->InitGrabObject()) {
    // Held until the next start or the proxy's end.
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGame] Failed InitGrabObject()";
    return false;
  }
  // Built only after InitGrabObject succeeded. After a failed start encode_manager_ is therefore
  // still null and GenIFrame does nothing.
  grabber->SetEncodeManager(MakeEncodeManager());
  grabber->Start();
  return true;
}

// Makes no grabber itself and leaves grabber_ empty: window_capture_ does the work and comes back
// through the callbacks of WindowCaptureHost for the status and the encode manager.
bool CFBCGameProxy::StartWindowCapture(std::int32_t grab_mode) {
  const bool window = grab_mode == IFBCGlobalStatus::kGrabWindowsCaptureGameWindow;
  if (!window_capture_.Supported()) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGame] WGC API is not supported by current OS version. It "
                                 "requires at least Windows build 18363 (Windows 10 1909)";
    return false;
  }
  // StartCapture passes only the two window capture modes here, so the cast yields a named
  // enumerator. The mode is stored after the support check and before the capture starts.
  status_.SetGrabMode(static_cast<IFBCGlobalStatus::_grab_mode_>(grab_mode));
  window_capture_.Start(grab_mode);
  ZEB_LOG(loglevel::kInfo) << (window ? "[CFBCGameProxy::StartGame] ############# WGC Window Grab"
                                      : "[CFBCGameProxy::StartGame] ############# WGC Desktop Grab");
  return true;
}

// Each callback holds a plain pointer to this proxy, so none may be called once the proxy is gone.
CWindowCaptureManager::Host CFBCGameProxy::WindowCaptureHost() {
  CWindowCaptureManager::Host host;
  host.game_pid = [this] { return GamePid(); };
  host.pause_output = [this] {
    if (GetProxyCfg().set_output_paused) GetProxyCfg().set_output_paused(true);
  };
  host.game_exit = [this](std::uint32_t exit_code) { OnGameExit(exit_code); };
  // The same wiring StartDesktopCapture does in line, split in two so that the status can be set
  // apart from the encoder. Each call of connect_encoder builds a new manager, which takes the
  // place of the one in encode_manager_.
  host.prepare_grabber = [this](IGrabObjectEx& grabber) { grabber.SetGlobalStatus(&status_); };
  host.connect_encoder = [this](IGrabObjectEx& grabber) { grabber.SetEncodeManager(MakeEncodeManager()); };
  return host;
}

// Without a factory of the creator's, channels are encoders over the encoder
// runtime beside the agent, reporting their status to entry 4.
CFBCEncodeManagerEx::EncoderFactory CFBCGameProxy::EncoderFactory() {
  if (options_.encoder_factory) return options_.encoder_factory;
  DesktopEncoderOptions encoder;
  encoder.runtime_path = DefaultEncoderRuntimePath();
  encoder.optimised_pacing = GetProxyCfg().optimised_pacing;
  // The owner and the table entry are looked up at each report, not when the factory is made, so a
  // report that comes while owner_ is null is dropped.
  encoder.report_status = [this](NUX::PROTOCOLS::EncoderStatus& status) {
    if (owner_ == nullptr) return;
    const auto& entry = GetCallbacks().encoder_status;
    if (entry) entry(status);
  };
  return MakeDesktopEncoderFactory(std::move(encoder));
}

// The new manager goes to the command list too; the proxy keeps it.
IFBCEncodeManager* CFBCGameProxy::MakeEncodeManager() {
  auto* manager = new CFBCEncodeManagerEx(EncoderFactory());
  // Set before the manager is put into encode_manager_, because from then on a GenIFrame on
  // another thread can reach it.
  manager->SetGlobalStatus(&status_);
  {
    std::lock_guard<std::mutex> guard(media_lock_);
    encode_manager_.reset(manager);
  }
  cmd_list_.SetEncodeManager(manager);
  return manager;
}

// The grabbers call into the encode manager, so they stop first.
void CFBCGameProxy::ReleaseMediaObjects() {
  // Stopped without media_lock_ held, since its callbacks can enter MakeEncodeManager, which takes
  // that lock.
  window_capture_.Stop();
  std::unique_ptr<IGrabObjectEx, ReleaseMedia> grabber;
  std::unique_ptr<IFBCEncodeManager, ReleaseMedia> manager;
  {
    // Both objects are moved out under the lock and ended outside it. From here on GenIFrame and
    // EncodeManager find null, and they need not wait while the grabber stops.
    std::lock_guard<std::mutex> guard(media_lock_);
    grabber = std::move(grabber_);
    manager = std::move(encode_manager_);
  }
  if (grabber) grabber->Stop();
  grabber.reset();
  // The command list holds a plain pointer to the manager, so it has to forget it before the
  // manager is destroyed.
  cmd_list_.SetEncodeManager(nullptr);
  manager.reset();
}

// The lock covers only the read. The proxy still owns the manager, so the pointer is good only
// until the next ReleaseMediaObjects.
IFBCEncodeManager* CFBCGameProxy::EncodeManager() {
  std::lock_guard<std::mutex> guard(media_lock_);
  return encode_manager_.get();
}

void CFBCGameProxy::GenIFrame(const NUX::PROTOCOLS::GenIFrame& request) {
  // An unset protobuf field reads as 0, so without this check a request that names no stream would
  // force a key frame on stream 0.
  if (!request.has_stream_idx()) return;
  // Held through the call, so that ReleaseMediaObjects cannot take the manager away in the middle
  // of it.
  std::lock_guard<std::mutex> guard(media_lock_);
  if (encode_manager_) encode_manager_->ForceIFrame(static_cast<std::int32_t>(request.stream_idx()));
}

// Takes no media_lock_, as it does not touch the manager: the request goes to the command list,
// which got its manager from MakeEncodeManager.
void CFBCGameProxy::SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request, std::uint32_t) {
  cmd_list_.PushSetVideoStreamChannel(request);
}

// This and the two reports below drop the message when there is no owner or the table entry is
// empty. The entry gets the caller's own object by reference, not a copy, so it can change it.
void CFBCGameProxy::ReportChannelReply(NUX::PROTOCOLS::SetVideoStreamChannel_R& reply) {
  if (owner_ == nullptr) return;
  const auto& entry = GetCallbacks().set_video_stream_channel_r;
  if (entry) entry(reply);
}

void CFBCGameProxy::ReportEncodedVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) {
  if (owner_ == nullptr) return;
  const auto& entry = GetCallbacks().encoded_video;
  if (entry) entry(frame);
}

void CFBCGameProxy::ReportRenderStatus(NUX::PROTOCOLS::RenderStatus& status) {
  if (owner_ == nullptr) return;
  const auto& entry = GetCallbacks().render_status;
  if (entry) entry(status);
}

// The configuration is read only while there is an owner; without one the path is empty.
std::string CFBCGameProxy::ElementaryStreamPath() {
  return owner_ != nullptr ? GetProxyCfg().elementary_stream_path : std::string();
}

}  // namespace Zephorama::GAMESERVER
