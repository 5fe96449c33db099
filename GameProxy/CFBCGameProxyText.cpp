// The game proxy's text input, keyboard layouts and process start
// reporting: the steps of Initialize, StartGame and ReleaseOwner, and the
// proxy operations that hand over to the text input.
#include "GameProxy/CFBCGameProxy.h"
#include "common/LogLevel.h"
#include "ZEB_SDK.pb.h"
#include "common/DebugInfoSettings.h"
#include "common/LogMessage.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr const char* kGameStartLanguage = "en-US";

}  // namespace

// Builds the text input with callbacks into this proxy, then initialises it. The callbacks check
// owner_ when they run, since the text input outlives ReleaseTextInput.
bool CFBCGameProxy::InitializeTextInput() {
  CGameTextInput::Host host;
  // Keys made by the text input are wrapped as a keyboard message and sent through InputKeyboard,
  // so they take the same path as other keyboard messages.
  host.key = [this](int virtual_key, int state) {
    Q9::PROTOCOLS::DeviceInputKeyboard key;
    key.set_input_op(virtual_key);
    key.set_input_state(static_cast<Q9::PROTOCOLS::InputOperState>(state));
    InputKeyboard(key);
  };
  host.type_text = [this](const std::string& text) { TypeImeText(text); };
  host.game_pid = [this] { return GamePid(); };
  host.report_status = [this](const NUX::PROTOCOLS::IMEStatus& status) {
    if (owner_ == nullptr || !GetCallbacks().ime_status) return;
    // The table entry takes a reference it may write to, while the report is const, so it gets a
    // copy. The framed packet below is copied for the same reason.
    NUX::PROTOCOLS::IMEStatus copy = status;
    GetCallbacks().ime_status(copy);
  };
  host.send_framed = [this](const std::string& frame) {
    if (owner_ == nullptr || !GetCallbacks().framed_packet) return;
    std::string copy = frame;
    GetCallbacks().framed_packet(copy);
  };
  // Answers 0 both without an owner and without a configured getter.
  host.client_type = [this]() -> std::int32_t {
    if (owner_ == nullptr || !GetProxyCfg().get_host_client_type) return 0;
    return GetProxyCfg().get_host_client_type();
  };
  text_input_ = std::make_unique<CGameTextInput>(options_.text_input, std::move(host));
  if (!text_input_->Initialize()) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::Initialize] Initialize InputMethodStatus fail.";
    return false;
  }
  return true;
}

void CFBCGameProxy::StartTextInput() {
  // Does nothing unless InitializeTextInput has made the text input first.
  if (text_input_) text_input_->SetDefaultInputLanguage(kGameStartLanguage);
}

// Only takes the status callback away; text_input_ stays, so later calls still find an object.
void CFBCGameProxy::ReleaseTextInput() {
  if (text_input_) text_input_->Method().SetStatusCallback(nullptr, nullptr);
}

void CFBCGameProxy::TypeImeText(const std::string& text) { input_.TypeText(text); }

void CFBCGameProxy::InputIMEStatusNotify(const NUX::PROTOCOLS::IMEStatusNotify& notify) {
  // The one operation here that logs a missing text input; the others ignore the call silently.
  if (!text_input_) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::InputIMEStatusNotify] InputIMEStatusNotify Not Initialize.";
    return;
  }
  text_input_->InputIMEStatusNotify(notify);
}

void CFBCGameProxy::InputIMEText(const Q9::PROTOCOLS::DeviceInputIME& input) {
  // Runs before the checks, so the client type is refreshed even when the text itself is then
  // dropped.
  RefreshClientType();
  if (!text_input_ || owner_ == nullptr) return;
  text_input_->InputIMEText(input, GetProxyCfg().keyboard_input_mode,
                            DebugInfoSettings::instance().log_opDevice() != 0);
}

void CFBCGameProxy::IMERequireList(std::string language) {
  if (text_input_) text_input_->IMERequireList(language);
}

void CFBCGameProxy::IMESelect(Q9::PROTOCOLS::IMESelect select) {
  if (text_input_) text_input_->IMESelect(select);
}

}  // namespace Zephorama::GAMESERVER
