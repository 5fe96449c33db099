/*
 * Brings a player's text into the game by one of three routes and answers requests to list or
 * switch keyboard layouts. InputIMEText picks the route from a mode number: clipboard plus Ctrl+V,
 * characters posted to the game's window, or the input-method block followed by the host's text
 * call. The layout methods share layout_list_, which RefreshImeList fills or updates before a
 * reply is built from it, so the ids in a reply are positions in that list. Initialize has to
 * succeed before a status notification is accepted. Replies, key presses and status reports leave
 * through the Host callbacks, which may be unset.
 */
#include "GameProxy/CGameTextInput.h"

#include <strings.h>

#include <thread>

#include "common/LogLevel.h"
#include "GameProxy/ImeLanguageTable.h"
#include "GameProxy/Utf8Text.h"
#include "common/PeerTextLog.h"
#include "ZEB_SDK.pb.h"
#include "common/LogMessage.h"
#include "platform/text_encoding.h"
#include "protocol/ProtoPacker.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

// The link side, the major number and one of the two minor numbers form the header a reply is
// packed under.
constexpr std::uint8_t kLinkSideClient = 3;
constexpr std::uint8_t kMajorIme = 5;
constexpr std::uint16_t kMinorRequireList = 0;
constexpr std::uint16_t kMinorSelect = 1;
// Code point 8 in a text is posted as the Backspace key instead of as a character.
constexpr char32_t kBackspace = 8;
constexpr const char* kFallbackLanguage = "en-US";

// Language tags are compared without regard to case, so "en-us" matches "en-US".
bool SameIgnoringCase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

// Each backend comes from its factory in the options when one is set, otherwise from the platform.
// A window system that fails to open is logged and does not stop construction; windows_ may then
// be null, which PostChars checks for. input_method_ is built from options_, because the parameter
// has already been moved from.
CGameTextInput::CGameTextInput(Options options, Host host)
    : options_(std::move(options)), host_(std::move(host)), input_method_(options_.input_method) {
  clipboard_ = options_.clipboard ? options_.clipboard() : platform::OpenClipboard();
  layouts_ = options_.layouts ? options_.layouts() : platform::OpenKeyboardLayouts();
  key_poster_ = options_.key_poster ? options_.key_poster() : platform::OpenWindowKeyPoster();
  platform::WindowSystemOpening windows = options_.windows ? options_.windows() : platform::OpenWindowSystem();
  if (!windows.failure.empty()) {
    ZEB_LOG(loglevel::kError) << "[CGameTextInput] characters cannot be posted to the game's window: "
                              << windows.failure;
  }
  windows_ = std::move(windows.windows);
}

// The callback carries a raw pointer to this object, so it is unhooked before the members it uses
// are destroyed.
CGameTextInput::~CGameTextInput() { input_method_.SetStatusCallback(nullptr, nullptr); }

bool CGameTextInput::Initialize() {
  if (!input_method_.Initialize()) return false;
  // Registered only after the block has been initialized; on failure no callback is left pointing
  // here.
  input_method_.SetStatusCallback(&CGameTextInput::OnInputMethodStatus, this);
  return true;
}

// A static function can serve as a plain callback; the context is the object that Initialize
// passed in. Both bytes are cast to the protocol's enums without a range check, and without a
// report_status callback the change is dropped.
void CGameTextInput::OnInputMethodStatus(std::uint8_t state, std::uint8_t type, void* context) {
  auto* self = static_cast<CGameTextInput*>(context);
  if (self == nullptr || !self->host_.report_status) return;
  NUX::PROTOCOLS::IMEStatus status;
  status.set_status_type(static_cast<NUX::PROTOCOLS::IMEStatusType>(state));
  status.set_ime_type(static_cast<NUX::PROTOCOLS::IMEType>(type));
  self->host_.report_status(status);
}

void CGameTextInput::RefreshTerminalType() {
  // The host's 32-bit client type is narrowed to one byte here.
  if (host_.client_type) input_method_.SetTerminalType(static_cast<std::uint8_t>(host_.client_type()));
}

void CGameTextInput::InputIMEStatusNotify(const NUX::PROTOCOLS::IMEStatusNotify& message) {
  if (!input_method_.Initialized()) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::InputIMEStatusNotify] InputIMEStatusNotify Not Initialize.";
    return;
  }
  // Both fields must be present, as they are written to the block together; a partial message
  // changes nothing.
  if (!message.has_terminal_type() || !message.has_status_type()) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::InputIMEStatusNotify] InputIMEStatusNotify data error.";
    return;
  }
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::InputIMEStatusNotify] SetInputMethodStatus type:"
                           << static_cast<int>(message.terminal_type()) << "  status:"
                           << static_cast<int>(message.status_type());
  input_method_.SetInputMethodStatus(static_cast<std::uint8_t>(message.terminal_type()),
                                     static_cast<std::uint8_t>(message.status_type()));
}

// The mode is the number of a TextInputMode; any other number drops the text without a log line.
void CGameTextInput::InputIMEText(const Q9::PROTOCOLS::DeviceInputIME& message, std::int32_t mode, bool log_input) {
  const std::string& text = message.input_buf();
  // The text itself stays out of the log: it may be a password.
  if (log_input) ZEB_LOG(loglevel::kInfo) << "ime:" << TextKind(text);
  switch (static_cast<TextInputMode>(mode)) {
    case TextInputMode::kPaste:
      if (message.has_input_buf()) IMEStringWithPaste(text);
      break;
    case TextInputMode::kPostedCharacters:
      PostChars(text);
      break;
    case TextInputMode::kInputMethodBlock:
      // The block is written first, and the text call follows only if that write succeeded. The
      // limit counts UTF-8 bytes, not characters: 1023 bytes are typed, 1024 are not, although
      // they have already been written to the block.
      if (input_method_.WriteText(text) && text.size() < kTypedTextLimit && host_.type_text) host_.type_text(text);
      break;
    default:
      break;
  }
}

void CGameTextInput::PressCtrlV() {
  if (!host_.key) return;
  // Control has to be down before V, or the game would see a plain V.
  host_.key(kVirtualKeyControl, kKeyDown);
  host_.key(kVirtualKeyV, kKeyDown);
}

void CGameTextInput::ReleaseCtrlV() {
  if (!host_.key) return;
  host_.key(kVirtualKeyControl, kKeyUp);
  host_.key(kVirtualKeyV, kKeyUp);
}

// The order matters: save the old content, set the text, press and release Ctrl+V, wait for the
// game to read, then restore. The call blocks its caller for key_pace plus the wait for the game.
void CGameTextInput::IMEStringWithPaste(const std::string& text) {
  // A paste empties the clipboard before it looks at the text, so an empty
  // or broken one leaves the game nothing to paste.
  if (text.empty()) {
    clipboard_->Clear();
    // Each kind of refusal has its own pace, so a flood of one does not silence the others. Admit
    // yields a count only when a line may be written.
    if (const auto count = paste_paces_[0].Admit()) {
      ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::IMEString_With_Paste] _string_utf8 = 0"
                                  << LogPace::HeldBackText(*count);
    }
    return;
  }
  if (!platform::IsValidUtf8(text)) {
    clipboard_->Clear();
    if (const auto count = paste_paces_[1].Admit()) {
      ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::IMEString_With_Paste] utf2unicode failed:" << TextKind(text)
                                  << LogPace::HeldBackText(*count);
    }
    return;
  }
  // What the clipboard held before is put back afterwards, so that the
  // player's text does not stay there.
  const std::optional<std::string> previous = clipboard_->ReadText();
  // No key is pressed unless the text is on the clipboard; otherwise the game would paste whatever
  // was there.
  if (clipboard_->SetText(text) != platform::ClipboardResult::kDone) {
    if (const auto count = paste_paces_[2].Admit()) {
      ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::IMEString_With_Paste] OpenClipBoard = FALSE ,ERROR:" << 0
                                  << LogPace::HeldBackText(*count);
    }
    return;
  }
  PressCtrlV();
  // Keeps the keys down for key_pace, 6 ms by default, before they are released.
  std::this_thread::sleep_for(options_.key_pace);
  ReleaseCtrlV();
  // Restoring too early would let the game paste the earlier content. A timeout is only logged,
  // and the restore goes ahead.
  if (!clipboard_->WaitTaken(options_.paste_wait)) {
    if (const auto count = paste_paces_[3].Admit()) {
      ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::IMEString_With_Paste] the game did not take the text ("
                                  << TextKind(text) << ")" << LogPace::HeldBackText(*count);
    }
  }
  if (previous) {
    clipboard_->SetText(*previous);
  } else {
    clipboard_->Clear();
  }
}

// Sleeps before each character, so the call blocks in proportion to the text: 100 code points at
// the default 6 ms take at least 600 ms. The window is looked up once per text, and without a game
// process or window nothing is posted.
void CGameTextInput::PostChars(const std::string& text) {
  const int pid = host_.game_pid ? host_.game_pid() : 0;
  const std::optional<platform::WindowId> window =
      pid > 0 && windows_ ? windows_->FindProcessWindow(pid) : std::nullopt;
  if (!window) return;
  for (char32_t point : Utf8CodePoints(text)) {
    std::this_thread::sleep_for(options_.key_pace);
    const platform::PostResult posted =
        point == kBackspace ? key_poster_->PostBackspace(*window) : key_poster_->PostCharacter(*window, point);
    // A vanished window ends the text; after any other result the next character is still tried.
    if (posted == platform::PostResult::kNoWindow) return;
  }
}

std::vector<KeyboardLayoutEntry> CGameTextInput::GetKeyboardLayoutEntries() {
  std::vector<KeyboardLayoutEntry> entries;
  for (const platform::KeyboardLayout& layout : layouts_->List()) {
    const std::optional<std::string> tag = LanguageTagOfXkbLayout(layout.name);
    if (tag) entries.push_back({*tag, layout.current});  // a layout of unknown language is left out
  }
  return entries;
}

// Works in two ways. An empty tag with a list already held only updates the current flags, so
// entries keep their positions and ids. Otherwise the list is rebuilt: with en-US, de-DE and fr-FR
// installed, "de-DE" keeps en-US and de-DE, while "ja-JP" keeps all three because it is not found.
void CGameTextInput::RefreshImeList(const std::string& tag) {
  const std::vector<KeyboardLayoutEntry> list = GetKeyboardLayoutEntries();
  for (const KeyboardLayoutEntry& entry : list) {
    ZEB_LOG(loglevel::kInfo) << "[IME] total language = " << entry.name << ",isDefault = " << (entry.current ? 1 : 0);
  }
  if (tag.empty() && !layout_list_.empty()) {
    for (const KeyboardLayoutEntry& entry : list) {
      for (KeyboardLayoutEntry& mine : layout_list_) {
        if (SameIgnoringCase(entry.name, mine.name)) mine.current = entry.current;
      }
    }
    return;
  }
  std::vector<KeyboardLayoutEntry> filtered;
  bool tag_found = false;
  for (const KeyboardLayoutEntry& entry : list) {
    const bool is_tag = SameIgnoringCase(entry.name, tag);
    tag_found = tag_found || is_tag;
    if (is_tag || SameIgnoringCase(entry.name, kFallbackLanguage)) filtered.push_back(entry);
  }
  // The fallback language alone does not count as a match, so an unknown tag offers the full list.
  layout_list_ = tag_found ? filtered : list;
}

void CGameTextInput::IMERequireList(const std::string& tag) {
  RefreshImeList(tag);
  Q9::PROTOCOLS::IMERequireList reply;
  reply.set_msg_type(Q9::PROTOCOLS::IMERequireList::RESP);
  for (std::size_t i = 0; i < layout_list_.size(); ++i) {
    Q9::PROTOCOLS::InputMethodName* name = reply.add_ime_list();
    // The id is the position in layout_list_ and holds only until the list is rebuilt.
    name->set_ime_id(static_cast<std::uint32_t>(i));
    name->set_is_default(layout_list_[i].current);
    name->set_input_method_str(layout_list_[i].name);
  }
  ZEB_LOG(loglevel::kInfo) << "[IME] RequireList," << reply.DebugString();
  std::string frame;
  ProtoPacker::Instance().Pack({kLinkSideClient, kMajorIme, kMinorRequireList}, &reply, frame);
  if (host_.send_framed) host_.send_framed(frame);
}

void CGameTextInput::IMESelect(const Q9::PROTOCOLS::IMESelect& request) {
  // Reading an unset submessage gives protobuf's default instance, so the name is empty when no
  // input method was sent.
  const std::string requested = request.input_method().input_method_str();
  if (request.has_input_method()) {
    for (const KeyboardLayoutEntry& entry : std::vector<KeyboardLayoutEntry>(layout_list_)) {
      // Only a language in the list held at this moment is activated; a request for another leaves
      // the layout as it is.
      if (SameIgnoringCase(entry.name, requested)) SetDefaultInputLanguage(requested);
    }
  }
  // The flags are read again so that the reply shows the layout really in use, not the one asked
  // for.
  RefreshImeList("");
  Q9::PROTOCOLS::IMESelect reply;
  reply.set_msg_type(Q9::PROTOCOLS::IMESelect::RESP);
  // The code stays -1 unless a current layout has the requested name. If de-DE is requested but
  // en-US remains current, the reply names en-US with -1.
  reply.set_error_code(-1);
  for (std::size_t j = 0; j < layout_list_.size(); ++j) {
    if (!layout_list_[j].current) continue;
    Q9::PROTOCOLS::InputMethodName* name = reply.mutable_input_method();
    name->set_ime_id(static_cast<std::uint32_t>(j));
    name->set_is_default(true);
    name->set_input_method_str(layout_list_[j].name);
    if (SameIgnoringCase(layout_list_[j].name, requested)) reply.set_error_code(0);
  }
  ZEB_LOG(loglevel::kInfo) << "[IME] IMESelect," << reply.DebugString();
  std::string frame;
  ProtoPacker::Instance().Pack({kLinkSideClient, kMajorIme, kMinorSelect}, &reply, frame);
  if (host_.send_framed) host_.send_framed(frame);
}

// The outcome is only logged, not returned; IMESelect learns it by refreshing the list afterwards.
void CGameTextInput::SetDefaultInputLanguage(const std::string& tag) {
  ZEB_LOG(loglevel::kInfo) << "[IME] set default language " << tag;
  const platform::LayoutChange change = layouts_->Activate(XkbLayoutForTag(tag));
  if (change == platform::LayoutChange::kDone) {
    ZEB_LOG(loglevel::kInfo) << "[IME] set default language success";
  } else {
    ZEB_LOG(loglevel::kWarning) << "[IME] set default language failed: " << static_cast<int>(change);
  }
}

}  // namespace Zephorama::GAMESERVER
