/*
 * Passes calls between the core and the current game proxy. Requests towards the game take a
 * shared copy of the proxy and are dropped when there is none. Output towards the players reaches
 * the owner only while the output switch is on, and it stays off until the first ResumeOutput.
 * Video calls and injected input share one in-flight count, which PauseOutput watches fall to
 * zero, up to a time limit.
 */
#include "src/CGSIOHandler.h"

#include <utility>

#include <thread>

#include "GSINNER.pb.h"
#include "GameProxy/IGameProxy.h"
#include "common/LogMessage.h"
#include "platform/media/named_event_registry.h"
#include "platform/media/sync_event.h"
#include "sdk_zeb_usb_map.pb.h"
#include "common/LogLevel.h"

namespace Zephorama::GAMESERVER {

namespace q9 = Q9::PROTOCOLS;

namespace {

constexpr std::int32_t kKeyMonitorOn = 1;

// The key monitor's events are known by name; an empty name gets an event of
// its own.
std::shared_ptr<platform::SyncEvent> OpenMonitorEvent(const std::string& name) {
  if (name.empty()) return std::make_shared<platform::SyncEvent>(platform::EventReset::kAuto);
  return platform::NamedEventRegistry::Instance().Open(name, platform::EventReset::kAuto);
}

}  // namespace

// The callbacks hold a bare `this` and run on the injection thread, so that thread must end before
// the handler does. The bounds are read from options_ because the parameter has already been moved
// from.
CGSIOHandler::CGSIOHandler(IGSIOHandlerOwner& owner, CGSIOHandlerOptions options)
    : owner_(owner),
      options_(std::move(options)),
      injection_([this](const q9::DeviceOpInput& input,
                        const InputInjectionQueue::Dropped& dropped) { InjectFrame(input, dropped); },
                 [this](const InputInjectionQueue::Devices& devices) { ReleaseHeld(devices); },
                 options_.input_bounds) {}

// Stops the thread while every member that its callbacks use is still alive.
CGSIOHandler::~CGSIOHandler() { injection_.Stop(); }

void CGSIOHandler::SetGameProxy(std::shared_ptr<IGameProxy> proxy) {
  // The proxy that goes stops its media threads, which may be waiting on
  // the engine whose thread waits for this lock: it goes outside the lock.
  std::shared_ptr<IGameProxy> previous;
  {
    std::lock_guard<std::mutex> guard(proxy_lock_);
    previous = std::exchange(game_proxy_, std::move(proxy));
  }
  // Gives up only this reference: a call that took its copy from Proxy() earlier keeps the old
  // proxy alive until it ends.
  previous.reset();
}

std::shared_ptr<IGameProxy> CGSIOHandler::Proxy() const {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  // The copy lets callers use the proxy without holding the lock, even if it is replaced
  // meanwhile.
  return game_proxy_;
}

void CGSIOHandler::SetOutputPaused(bool paused) {
  if (paused) {
    PauseOutput();
  } else {
    ResumeOutput();
  }
}

// Waits for the calls already past the switch, but not for ever: a call
// stuck in the proxy or the network must not hold the core with it.
void CGSIOHandler::PauseOutput() {
  // The switch goes off before the wait, so that later calls turn back and the count can drain.
  output_enabled_ = false;
  const auto deadline = std::chrono::steady_clock::now() + options_.pause_wait_limit;
  // Injected frames and releases count here too. A counted call that pauses output from its own
  // thread waits for itself and returns only at the deadline.
  while (in_flight_.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ZEB_LOG(loglevel::kWarning) << "[CGSIOHandler::PauseOutput] " << in_flight_.load()
                                 << " output call(s) still in flight after "
                                 << options_.pause_wait_limit.count() << " ms, pausing without them";
      return;
    }
    std::this_thread::sleep_for(kPausePoll);
  }
}

void CGSIOHandler::ResumeOutput() { output_enabled_ = true; }

void CGSIOHandler::OnEncodedVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) {
  // Counted before the switch is read. The other way round, a pause could fall between the two
  // steps, see a count of zero and return while this frame still goes out.
  InFlight counted(in_flight_);
  if (!output_enabled_.load()) return;
  owner_.OnIGAOutEncVideo(frame);
}

void CGSIOHandler::OnDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType& output) {
  if (!output_enabled_.load()) return;
  owner_.OnIGAOutDeviceOutput(output);
}

void CGSIOHandler::OnDeviceStatus(Q9::PROTOCOLS::DeviceStatusInfo& status) {
  if (!output_enabled_.load()) return;
  owner_.OnIGAOutDeviceStatus(status);
}

void CGSIOHandler::OnClientPacket(std::string& packet) {
  if (!output_enabled_.load()) return;
  owner_.OnIGAOutClientPacket(packet);
}

void CGSIOHandler::RequireIFrame(std::uint32_t channel) {
  const auto proxy = Proxy();
  if (!proxy) return;
  ZEB_LOG(loglevel::kInfo) << "Require I Frame From: " << channel;
  NUX::PROTOCOLS::GenIFrame request;
  request.set_stream_idx(channel);
  proxy->GenIFrame(request);
}

void CGSIOHandler::RequireIMEList(const std::string& server_language) {
  if (const auto proxy = Proxy()) proxy->IMERequireList(server_language);
}

void CGSIOHandler::IMESelect(const Q9::PROTOCOLS::IMESelect& select) {
  if (const auto proxy = Proxy()) proxy->IMESelect(select);
}

void CGSIOHandler::SyncGameCursor() {
  if (const auto proxy = Proxy()) proxy->SyncGameCursor();
}

void CGSIOHandler::ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS& request) {
  if (const auto proxy = Proxy()) proxy->ModifyLockGameFPS(request);
}

std::int32_t CGSIOHandler::SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request,
                                                 std::uint32_t reply_to, const std::string&) {
  if (const auto proxy = Proxy()) proxy->SetVideoStreamChannel(request, reply_to);
  // The result is 0 with or without a proxy, so it does not tell whether the request was passed
  // on.
  return 0;
}

void CGSIOHandler::GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R& channels,
                                          std::uint32_t iga_cc) {
  if (const auto proxy = Proxy()) proxy->GetVideoStreamChannels(channels, iga_cc);
}

void CGSIOHandler::StartKeyMonitor(const KeyMonitorCfg& config) {
  // Any other value leaves the events of an earlier start in place.
  if (config.enable != kKeyMonitorOn) return;
  ZEB_LOG(loglevel::kInfo) << "[CGSIOHandler::StartKeyMonitor] Start key monitor.";
  ZEB_LOG(loglevel::kInfo) << "[CGSIOHandler::StartKeyMonitor] Create encode and rtc event.";
  auto encode = OpenMonitorEvent(config.encode_event_name);
  auto rtc = OpenMonitorEvent(config.rtc_event_name);
  // Both events are opened before the lock is taken and then replaced together under it.
  std::lock_guard<std::mutex> guard(key_monitor_lock_);
  encode_event_ = std::move(encode);
  rtc_event_ = std::move(rtc);
}

std::shared_ptr<platform::SyncEvent> CGSIOHandler::EncodeEvent() const {
  std::lock_guard<std::mutex> guard(key_monitor_lock_);
  return encode_event_;
}

std::shared_ptr<platform::SyncEvent> CGSIOHandler::RtcEvent() const {
  std::lock_guard<std::mutex> guard(key_monitor_lock_);
  return rtc_event_;
}

void CGSIOHandler::Uninitialize() {
  // Input stops first, so that the pause does not have to wait for frames that would still be
  // injected.
  injection_.Stop();
  PauseOutput();
  std::lock_guard<std::mutex> guard(key_monitor_lock_);
  encode_event_.reset();
  rtc_event_.reset();
}

}  // namespace Zephorama::GAMESERVER
