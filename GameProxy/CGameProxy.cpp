/*
 * Passes the core's calls on to one capture implementation and turns a game's end into a single
 * callback to the core's side. Initialize has to succeed first: it stores the configuration and
 * callbacks and creates the implementation, and until then the forwarding calls do nothing or
 * return false. The implementation holds a plain pointer back to this object and reaches the
 * stored records through it, so the destructor cuts that tie. An end comes in two ways, QuitGame
 * on the caller's thread or OnGameExit on a thread of its own, and both meet in OnExit.
 */
#include "GameProxy/CGameProxy.h"

#include <thread>

#include "GSINNER.pb.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/agent_thread.h"
#include "protocol/LogSafeText.h"
#include "sdk_zeb.pb.h"

namespace Zephorama::GAMESERVER {

// The lambda ignores the mode and gives an empty pointer, which Initialize treats as a failure
// rather than a crash.
CGameProxy::ImplementationFactory CGameProxy::DefaultImplementationFactory() {
  return [](std::int32_t) { return std::shared_ptr<CGameProxyBase>(); };
}

CGameProxy::CGameProxy(ImplementationFactory make_implementation)
    : make_implementation_(std::move(make_implementation)) {}

CGameProxy::~CGameProxy() {
  // Another holder may keep the implementation alive past this facade.
  if (implementation_) implementation_->ReleaseOwner();
}

// A false result has three sources: a mode other than 3 or an empty factory, a factory that made
// nothing, or an implementation that refused. In the first two no implementation is held, so later
// calls are dropped; in the last it stays held and calls still reach it.
bool CGameProxy::Initialize(const GameProxyCfg& config, const GameProxyCallbacks& callbacks,
                            std::int32_t capture_mode) {
  // Both copies come before the implementation is initialised, because it receives this object and
  // can read them at once through GetProxyCfg and GetCallbacks.
  config_ = config;
  callbacks_ = callbacks;
  ZEB_LOG(loglevel::kInfo) << "CGameProxy::Initialize";
  if (capture_mode != kCaptureModeFrameBuffer || !make_implementation_) return false;
  implementation_ = make_implementation_(capture_mode);
  if (!implementation_) return false;
  // The implementation gets a bare pointer, not a shared one: a shared one would form a cycle with
  // implementation_ and neither object would be freed.
  return implementation_->Initialize(this);
}

// The interface's form of the call. The facade is itself the owner that implementations are given,
// so it has no owner to record.
bool CGameProxy::Initialize(IGameProxy*) { return true; }

// False means either that no implementation exists or that it refused the start; the caller can't
// tell the two apart.
bool CGameProxy::StartGame(const std::string& game_xml_path, std::int32_t container_id,
                           const std::string& pass_through, const GameLaunchRecord& launch,
                           const ProxyStartOptions& options) {
  return implementation_ &&
         implementation_->StartGame(game_xml_path, container_id, pass_through, launch, options);
}

bool CGameProxy::StopGame() { return implementation_ && implementation_->StopGame(); }

bool CGameProxy::TerminateGameProcess() { return implementation_ && implementation_->TerminateGameProcess(); }

// Runs the exit sequence on the calling thread, unlike OnGameExit, so the game-exit callback has
// returned by the time this does. It returns true even without an implementation.
bool CGameProxy::QuitGame() {
  ZEB_LOG(loglevel::kInfo) << "CGameProxy QuitGame";
  // A game that ended by itself before the quit ends the session with its
  // own exit code; one still running when the agent quits, with 0.
  std::int32_t exit_code = 0;
  if (implementation_) {
    // The implementation quits first and is asked for the ended game's code afterwards. A game
    // that had ended with 3 gives OnExit(3); one without a recorded end gives OnExit(0).
    implementation_->QuitGame();
    exit_code = implementation_->EndedGameExitCode().value_or(0);
  }
  // The cast keeps the bits of a negative code: -1 travels as 4294967295 and becomes -1 again when
  // the receiver casts it back to 32 signed bits.
  OnExit(static_cast<std::uint32_t>(exit_code));
  return true;
}

// As in the other void forwards, a request that arrives without an implementation is dropped
// silently.
void CGameProxy::GenIFrame(const NUX::PROTOCOLS::GenIFrame& request) {
  if (implementation_) implementation_->GenIFrame(request);
}

void CGameProxy::ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS& request) {
  if (implementation_) implementation_->ModifyLockGameFPS(request);
}

void CGameProxy::AdjustResolution(const NUX::PROTOCOLS::GameResolution& resolution) {
  if (implementation_) implementation_->AdjustResolution(resolution);
}

bool CGameProxy::SetPaasConfig(const NUX::PROTOCOLS::PaasConfigInfo& config) {
  // Tests whether the field is present, not whether it has content: a message with an empty string
  // set still goes through.
  if (!config.has_paas_config()) return false;
  return implementation_ && implementation_->SetPaasConfig(config);
}

void CGameProxy::InputOpMouse(const NUX::PROTOCOLS::InputOPDataInner& input) {
  if (implementation_) implementation_->InputOpMouse(input);
}

void CGameProxy::InputKeyboard(const Q9::PROTOCOLS::DeviceInputKeyboard& input) {
  if (implementation_) implementation_->InputKeyboard(input);
}

void CGameProxy::InputMouse(const Q9::PROTOCOLS::DeviceInputMouse& input) {
  if (implementation_) implementation_->InputMouse(input);
}

void CGameProxy::InputGamepad(const XInputGamepadState& state) {
  if (implementation_) implementation_->InputGamepad(state);
}

void CGameProxy::InputIMEStatusNotify(const NUX::PROTOCOLS::IMEStatusNotify& notify) {
  if (implementation_) implementation_->InputIMEStatusNotify(notify);
}

void CGameProxy::InputIMEText(const Q9::PROTOCOLS::DeviceInputIME& input) {
  if (implementation_) implementation_->InputIMEText(input);
}

void CGameProxy::InputXInputData(const NUX::PROTOCOLS::XInputData& input) {
  if (implementation_) implementation_->InputXInputData(input);
}

void CGameProxy::InputMultiTouchData(const Q9::PROTOCOLS::DeviceInputTouchPad& input) {
  if (implementation_) implementation_->InputMultiTouchData(input);
}

void CGameProxy::InputMicrophoneData(const AudioSourceFormat& format, const NUX::PROTOCOLS::GameAudioData& audio) {
  if (implementation_) implementation_->InputMicrophoneData(format, audio);
}

void CGameProxy::InputAudioDataToCard(const AudioSourceFormat& format, const NUX::PROTOCOLS::GameAudioData& audio) {
  if (implementation_) implementation_->InputAudioDataToCard(format, audio);
}

void CGameProxy::SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request,
                                       std::uint32_t pass_through) {
  // The settings come from a player's request: its token and unknown bytes are masked.
  ZEB_LOG(loglevel::kInfo) << "[CGameProxy::SetVideoStreamChannel] video setting:" << LogSafeText(request);
  if (implementation_) implementation_->SetVideoStreamChannel(request, pass_through);
}

void CGameProxy::GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R& channels,
                                        std::uint32_t iga_cc) {
  if (implementation_) implementation_->GetVideoStreamChannels(channels, iga_cc);
}

void CGameProxy::Reserved1(std::uint32_t value) {
  if (implementation_) implementation_->Reserved1(value);
}

void CGameProxy::Reserved2(std::uint32_t value) {
  if (implementation_) implementation_->Reserved2(value);
}

void CGameProxy::Reserved3(std::uint32_t value) {
  if (implementation_) implementation_->Reserved3(value);
}

// The exit thread keeps the facade alive while it runs: a new start may
// release the facade before the sequence is done. Deliberately detached: it
// is called on the implementation's exit watcher, which the sequence (the
// core's game end, an archive upload among it) must not hold up, and the
// facade may drop its last owner on this very thread, so no member of it
// could own and join the thread.
void CGameProxy::OnGameExit(std::uint32_t exit_code) {
  // The reference is taken here, before the thread exists, and copied into the lambda, so there is
  // no gap in which the last owner could let the facade go.
  std::shared_ptr<CGameProxy> keep_alive = weak_from_this().lock();
  platform::StartAgentThread([this, keep_alive, exit_code] { OnExit(exit_code); }).detach();
}

bool CGameProxy::Reserved4() { return implementation_ && implementation_->Reserved4(); }

bool CGameProxy::OnFirstStreaming() { return implementation_ && implementation_->OnFirstStreaming(); }

void CGameProxy::SyncGameCursor() {
  if (implementation_) implementation_->SyncGameCursor();
}

void CGameProxy::IMERequireList(std::string language) {
  if (implementation_) implementation_->IMERequireList(std::move(language));
}

void CGameProxy::IMESelect(Q9::PROTOCOLS::IMESelect select) {
  if (implementation_) implementation_->IMESelect(std::move(select));
}

// The implementation isn't told: it sees the new name only when it next reads the configuration
// through GetProxyCfg.
void CGameProxy::SetAudioDevice(const std::string& device_name) { config_.audio_device_name = device_name; }

void CGameProxy::RestoreResolution() {
  if (implementation_) implementation_->RestoreResolution();
}

// Without an implementation *exit_code is left untouched, so a caller must look at the result
// before using the value.
bool CGameProxy::GetNormalExitCode(std::int32_t* exit_code) {
  return implementation_ && implementation_->GetNormalExitCode(exit_code);
}

void CGameProxy::ResetKeyState() {
  if (implementation_) implementation_->ResetKeyState();
}

// Nothing here stops a second run: a game that ends by itself and is then quit passes through
// twice. The receiver of on_game_exit has to filter the repeat, as the start manager does with its
// started flag.
void CGameProxy::OnExit(std::uint32_t exit_code) {
  ZEB_LOG(loglevel::kInfo) << "CGameProxy OnExit:" << exit_code;
  // The implementation's own handling comes before the callback, so it is finished when the core
  // begins its game end. Its result isn't used, and the callback follows either way.
  if (implementation_) implementation_->HandleGameExit();
  ZEB_LOG(loglevel::kInfo) << "m_proxyCfg OnGameExit:" << exit_code;
  if (config_.on_game_exit) config_.on_game_exit(exit_code);
}

}  // namespace Zephorama::GAMESERVER
