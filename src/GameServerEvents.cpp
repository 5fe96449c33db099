// The delayed events: posting and cancelling, the main loop that runs them
// when due, and the dispatcher's table of event ids.
#include <chrono>
#include <thread>

#include "GS_CLIENT.pb.h"
#include "common/ConsolePrinter.h"
#include "common/LogMessage.h"
#include "common/MD5.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kYellow = 2;
constexpr auto kLoopSleep = std::chrono::milliseconds(16);
constexpr auto kBetweenProtectedFiles = std::chrono::milliseconds(1);
constexpr std::int32_t kExitNormal = 0;
constexpr std::int32_t kMsPerSecond = 1000;

}  // namespace

void GameServer::MainLoop(const StopToken& token, Clock::TimePoint started) {
  const auto interval = std::chrono::milliseconds(settings_.control_event_handle_interval);
  // Passes are timed from their start, so no clock reading is ever missed.
  Clock::TimePoint last_run = started;
  while (!token.StopRequested()) {
    const std::int32_t state = state_.load();
    if (quit_ && state != kStateStopped && state != kStateStopping) break;
    const Clock::TimePoint now = clock_.now();
    // A wall clock set back counts as due, so the loop never stalls.
    if (now - last_run > interval || now < last_run) {
      RunDueEvents();
      last_run = now;
    }
    token.WaitFor(kLoopSleep);
  }
  if (token.StopRequested()) return;
  ConsolePrinter::instance().Print("GameServer is about to STOP!", kYellow);
  ZEB_LOG(loglevel::kInfo) << "GameServer is about to STOP";
  Stop();
}

void GameServer::RunDueEvents() {
  for (;;) {
    GameServerEvent event;
    int popped = 0;
    {
      std::lock_guard<DelayedEventQueue> guard(events_);
      popped = events_.PopDue(event);
    }
    if (popped == 0) return;
    DispatchEvent(event);
  }
}

void GameServer::PostEvent(const GameServerEvent& event) {
  if (quit_) return;
  std::lock_guard<DelayedEventQueue> guard(events_);
  events_.Push(event);
}

void GameServer::PostOwnEvent(std::int32_t id, std::uint32_t delay_ms) {
  GameServerEvent event;
  event.id = id;
  event.delay_ms = delay_ms;
  event.param1 = reinterpret_cast<std::intptr_t>(this);
  PostEvent(event);
}

bool GameServer::CancelEvent(std::int32_t id) {
  if (quit_) return false;
  std::lock_guard<DelayedEventQueue> guard(events_);
  events_.RemoveById(id);
  return true;
}

void GameServer::DispatchEvent(const GameServerEvent& event) {
  if (event.callback) {
    event.callback(event.id, event.param1, event.param2);
    return;
  }
  if (quit_) return;
  switch (event.id) {
    case kEventIndexerHeartbeat:
      SendHeartbeat();
      break;
    case kEventQuit:
      OnQuitEvent();
      break;
    case kEventFpsCheck:
      OnFpsCheckEvent();
      break;
    case kEventBroadcastPlayerInfo:
      if (client_business_handler_) {
        client_business_handler_->DoBroadcastPlayerInfo();
        PostOwnEvent(kEventBroadcastPlayerInfo, settings_.broadcast_player_info_interval);
      }
      break;
    case kEventKeepAliveAnnounce:
      if (client_business_handler_) {
        client_business_handler_->StartUDSKeepAlive();
        PostOwnEvent(kEventKeepAliveAnnounce, settings_.broadcast_player_info_interval);
      }
      break;
    case kEventResumeChannel:
      if (channel_manager_) channel_manager_->SetChannelPause(static_cast<std::uint32_t>(event.param2), false);
      break;
    case kEventIllegalBehaviourKick:
      KickForIllegalBehaviour();
      break;
    case kEventCheckProtectFiles:
      OnProtectFilesEvent();
      break;
    case kEventRenewPlayToken:
      RenewPlayToken();  // the new token is only handed out on request
      break;
    default:  // 1023, 1029 to 1031, 1035, 1036 and unknown ids: nothing
      break;
  }
}

// No last heartbeat: the state is already quitting. The game start manager
// quits the game; the process then ends with 0 after the logs are written.
void GameServer::OnQuitEvent() {
  quit_ = true;
  if (game_start_manager_) game_start_manager_->QuitGame();
  ZEB_LOG(loglevel::kError) << "QuitGame success,close process";
  options_.exit_process(kExitNormal);
}

std::int64_t GameServer::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

void GameServer::CountEncodedVideoFrame() {
  bool armed = false;
  // Without a check interval the frame rate is not watched.
  if (settings_.fps_check_interval != 0 && frames_.armed.compare_exchange_strong(armed, true)) {
    frames_.check_time_ms = NowMs();
    PostOwnEvent(kEventFpsCheck, settings_.fps_check_interval);
  }
  ++frames_.since_check;
  ++frames_.total;
}

// The rate is the frames counted since the last check over the time since
// then; the check re-arms itself in every state.
void GameServer::OnFpsCheckEvent() {
  const std::int64_t now = NowMs();
  const std::int64_t elapsed = now - frames_.check_time_ms.exchange(now);
  const std::uint64_t frames = frames_.since_check.exchange(0);
  const std::uint32_t fps =
      elapsed > 0 ? static_cast<std::uint32_t>(frames * kMsPerSecond / static_cast<std::uint64_t>(elapsed)) : 0;
  measured_fps_ = fps;
  if (state_.load() == kStateGameStarted && fps < settings_.fps_warning_limit) {
    ZEB_LOG(loglevel::kWarning) << "Fps is too low: " << fps;
  }
  PostOwnEvent(kEventFpsCheck, settings_.fps_check_interval);
}

void GameServer::KickForIllegalBehaviour() {
  NUX::PROTOCOLS::Kick kick;
  kick.set_kick_reason(NUX::PROTOCOLS::Kick::ILLEGAL_BEHAVIOUR_MODIFY_DISPLAY);
  if (client_business_handler_) client_business_handler_->DoKick(kick, 0, false);
  ForceQuit(options_.kick_quit_delay_ms);
}

void GameServer::OnProtectFilesEvent() {
  if (CheckProtectedFiles()) {
    PostOwnEvent(kEventCheckProtectFiles, options_.protect_check_interval_ms);
    return;
  }
  KickForIllegalBehaviour();
}

bool GameServer::CheckProtectedFiles() {
  for (const auto& [path, expected] : settings_.protect_files) {
    MD5 digest;
    const std::string actual = digest.DigestFile(path.c_str());
    if (actual.empty() || actual != expected) return false;  // unreadable never matches
    std::this_thread::sleep_for(kBetweenProtectedFiles);
  }
  return true;
}

}  // namespace Zephorama::GAMESERVER
