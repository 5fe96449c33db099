// The proxy's audio and cursor slots: players' microphone and sound-card
// audio played into the lines of the audio cable, and the cursor reports.
#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/FBCObjectEx/CGameCursor.h"
#include "common/LogLevel.h"
#include "ZEB_SDK.pb.h"
#include "audio/AudioEndpointSystemChoice.h"
#include "audio/AudioInputMap.h"
#include "common/LogMessage.h"
#include "common/LogPace.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {
namespace {

constexpr const char* kMicrophoneLine = "Line 2 (Virtual Audio Cable)";
constexpr const char* kSoundCardLine = "Line 1 (Virtual Audio Cable)";
constexpr std::int32_t kBlockCount = 2;
constexpr std::int32_t kBlockBytes = 8092;
// Draw modes that ReportCursorStatus compares with mouse_draw_mode_; a value that is neither 1 nor
// 2 is reported as CLIENT_DRAW.
constexpr std::int32_t kCloudDraw = 1;
constexpr std::int32_t kClientDrawWithoutLock = 2;

// The braces fill AudioInputFormat by position, so the order here (channels, bits per sample,
// samples per second) must follow its fields.
AudioInputFormat InputFormatOf(const AudioSourceFormat& format) {
  return {format.channels, format.bits_per_sample, format.samples_per_second};
}

// Input must not be null; both callers return before this when CreateAudioInput gives nothing. A
// packet that finds the playback not ready is dropped, not queued. The pace is one static for both
// lines, so its count mixes microphone and sound-card packets.
void PlayOn(const std::shared_ptr<AudioInput>& input, const NUX::PROTOCOLS::GameAudioData& audio) {
  if (input->IsReady()) {
    AudioInput::PushAudioData(input, audio);
    return;
  }
  // Per packet: once a second at most.
  static LogPace pace;
  if (const std::optional<std::uint64_t> dropped = pace.Admit()) {
    ZEB_LOG(loglevel::kError) << "audio input not ready (" << *dropped << " packets dropped since the last line)";
  }
}

}  // namespace

// Entries are kept per line and format, so the microphone and the sound
// card never share (or replace) each other's playback.
std::shared_ptr<AudioInput> CFBCGameProxy::CreateAudioInput(const AudioSourceFormat& format, std::int32_t kind,
                                                            const std::string& device_name, bool recreate) {
  // Looked up before the map is locked or changed, so a call without a sound server leaves
  // existing entries as they are.
  std::shared_ptr<platform::AudioEndpointSystem> system = CurrentAudioEndpointSystem();
  if (!system) {
    // No sound server (said once at its first use): nothing to play into,
    // and nothing is kept.
    static LogPace pace;
    if (const std::optional<std::uint64_t> dropped = pace.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy] no sound server, players' audio dropped (" << *dropped
                                  << " packets since the last line)";
    }
    return nullptr;
  }
  const AudioInputFormat input_format = InputFormatOf(format);
  const std::string key = AudioInputMap::FormatKey(input_format);
  AudioInputMap& map = AudioInputMap::Instance();
  std::shared_ptr<AudioInput> replaced;
  // Held until the function returns, through the closing of an old playback and the opening of a
  // new one. Two calls for the same line and format therefore cannot both miss the entry and open
  // the line twice.
  auto hold = map.Lock();
  if (std::shared_ptr<AudioInput> found = map.Find(device_name, key)) {
    if (!recreate) return found;
    // The local pointer takes over the reference and the map's entry is erased, so that the reset
    // below can drop the last one. A caller still playing on the old object would keep it alive
    // past that point.
    replaced = std::move(found);
    map.Erase(device_name, key);
  }
  // The replaced playback ends before its line opens again.
  replaced.reset();
  ZEB_LOG(loglevel::kInfo) << "create audio input, id:" << key;
  auto input = std::make_shared<AudioInput>(std::move(system));
  input->SetId(key);
  // Stored before it is opened, so an entry found later may not be ready to play; PlayOn checks
  // for that.
  map.Store(device_name, key, input);
  if (!input->OpenAndStart(device_name, kind, kBlockCount, kBlockBytes)) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::Initialize] Initialize Audio Mic Input fail.";
    return nullptr;
  }
  input->OpenDevice(input_format);
  return input;
}

void CFBCGameProxy::InputMicrophoneData(const AudioSourceFormat& format, const NUX::PROTOCOLS::GameAudioData& audio) {
  ZEB_LOG(loglevel::kInfo) << "CFBCGameProxy::InputMicrophoneData";
  // With recreate false, the first packet of a format opens the line and later ones reuse that
  // playback. A change from, say, 1 to 2 channels gives another key and so a second entry.
  const std::shared_ptr<AudioInput> input = CreateAudioInput(format, AudioInput::kKindCapture, kMicrophoneLine, false);
  if (!input) return;
  ZEB_LOG(loglevel::kInfo) << "audio input add audio";
  PlayOn(input, audio);
}

void CFBCGameProxy::InputAudioDataToCard(const AudioSourceFormat& format, const NUX::PROTOCOLS::GameAudioData& audio) {
  ZEB_LOG(loglevel::kInfo) << "CFBCGameProxy::InputAudioDataToCard";
  const std::shared_ptr<AudioInput> input = CreateAudioInput(format, AudioInput::kKindRender, kSoundCardLine, true);
  if (!input) return;
  PlayOn(input, audio);
}

void CFBCGameProxy::InitializeCursorReporter() {
  DeviceStatusReportFn report;
  // The process-wide reporter keeps this proxy's address in the callback, so it must not report
  // through it once the proxy is gone.
  report.report = [this](Q9::PROTOCOLS::DeviceStatusInfo& info) { ReportCursorStatus(info); };
  report.client_cursor = GetProxyCfg().client_cursor;
  CGameCursor::Instance().Initialize(std::move(report));
}

void CFBCGameProxy::SyncGameCursor() { CGameCursor::Instance().ReportCurrentCursor(); }

void CFBCGameProxy::ReportCursorStatus(Q9::PROTOCOLS::DeviceStatusInfo& info) {
  using Mouse = Q9::PROTOCOLS::DeviceStatusMouse;
  Mouse::MouseDrawMode mode = Mouse::CLIENT_DRAW;
  if (mouse_draw_mode_ == kCloudDraw) mode = Mouse::CLOUD_DRAW;
  if (mouse_draw_mode_ == kClientDrawWithoutLock) mode = Mouse::CLIENT_DRAW_WITHOUT_LOCK;
  // Written into the caller's message before the owner check, so the mode is set even when nothing
  // is sent.
  info.mutable_status_mouse()->set_mouse_draw_mode(mode);
  if (owner_ == nullptr) return;
  auto& entry = GetCallbacks().device_status_info;
  if (entry) entry(info);
}

}  // namespace Zephorama::GAMESERVER
