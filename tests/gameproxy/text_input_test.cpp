/*
 * Drives the text input by itself, with in-memory backends in place of a display and a recorded
 * host in place of the proxy. A test hands over a message with a mode number: 0 pastes, 1 posts
 * characters to the game's window, 2 types ASCII or shares the text through the block. The outcome
 * is then read from the journals, the clipboard, the shared block or the last frame sent. Build
 * has to run before anything else, and a second Build replaces the input and its backends but
 * keeps the recorded journal and frames. The language table is tested on its own at the end.
 */
#include "GameProxy/CGameTextInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "GameProxy/ImeLanguageTable.h"
#include "ZEB_SDK.pb.h"
#include "platform/child_process.h"
#include "platform/input/keyboard_layout_table.h"
#include "tests/doubles/recording_clipboard.h"
#include "tests/doubles/recording_window_key_poster.h"
#include "platform/media/window_table.h"
#include "platform/shared_memory.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "support/journal.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

// No such process has to exist: the number only ties a window in the table to the game the host
// reports.
constexpr int kGamePid = 4242;

// Sets the text field even when the text is empty. That differs from a default message, which has
// no text and is not treated as a paste.
Q9::PROTOCOLS::DeviceInputIME Ime(const std::string& text) {
  Q9::PROTOCOLS::DeviceInputIME message;
  message.set_input_buf(text);
  return message;
}

// The text input over the in-memory backends, with the proxy's side recorded.
class TextInputTest : public ::testing::Test {
 protected:
  // The usual start: one US layout and a clipboard with text on it. A test that needs something
  // else calls Build again.
  void SetUp() override { Build({"us"}, std::string("before")); }
  void TearDown() override { zp::RemoveSharedMemory(block_name_); }

  // Makes the backends, keeps plain pointers to those the tests inspect and lets the input take
  // ownership through the factories. The factories refer to local variables and move them out, so
  // each can be used once and only before Build returns. No clipboard text means an empty
  // clipboard.
  void Build(std::vector<std::string> layouts, std::optional<std::string> clipboard) {
    auto clip = std::make_unique<zp::RecordingClipboard>(std::move(clipboard));
    auto table = std::make_unique<zp::KeyboardLayoutTable>(std::move(layouts));
    auto poster = std::make_unique<zp::RecordingWindowKeyPoster>();
    auto windows = std::make_unique<zp::WindowTable>();
    // These pointers are taken before ownership moves away. They stay valid as long as input_
    // keeps the backends, and each Build sets them anew.
    clipboard_ = clip.get();
    layouts_ = table.get();
    poster_ = poster.get();
    game_window_ = windows->OpenWindow(kGamePid, {0, 0, 640, 480}, false);
    windows->OpenWindow(kGamePid + 1, {0, 0, 640, 480}, false);  // another program's window, in front
    zg::CGameTextInput::Options options;
    options.input_method.block_name = block_name_;
    options.clipboard = [&clip] { return std::move(clip); };
    options.layouts = [&table] { return std::move(table); };
    options.key_poster = [&poster] { return std::move(poster); };
    options.windows = [&windows] { return std::move(windows); };
    options.key_pace = 0ms;
    zg::CGameTextInput::Host host;
    host.key = [this](int key, int state) { journal_.Add("key " + std::to_string(key) + " " + std::to_string(state)); };
    host.type_text = [this](const std::string& text) { journal_.Add("type " + text); };
    host.game_pid = [] { return kGamePid; };
    host.send_framed = [this](const std::string& frame) { frames_.push_back(frame); };
    // On a repeated Build the assignment destroys the earlier input before the new one initialises
    // on the same block name.
    input_ = std::make_unique<zg::CGameTextInput>(options, host);
    ASSERT_TRUE(input_->Initialize());
    // A second mapping of the same block shows what another program would find in it.
    block_ = zp::OpenSharedMemory(block_name_);
    ASSERT_TRUE(block_);
  }

  // The body of the last frame, after checking its ids.
  template <class Message>
  Message LastFrame(std::uint16_t minor) {
    EXPECT_FALSE(frames_.empty());
    // EXPECT does not end the function, so with no frame recorded a header of 14 zero bytes keeps
    // the indexing below within bounds.
    const std::string frame = frames_.empty() ? std::string(14, '\0') : frames_.back();
    EXPECT_EQ(static_cast<unsigned char>(frame[10]), 3);  // link side
    EXPECT_EQ(static_cast<unsigned char>(frame[11]), 5);  // major
    EXPECT_EQ(static_cast<unsigned char>(frame[12]), minor);
    Message message;
    EXPECT_TRUE(message.ParseFromString(frame.substr(14)));
    return message;
  }

  // Puts a list into one comparable string: id, colon, tag, and a star on the default entry, as in
  // "0:en-US*,1:ja-JP".
  static std::string Names(const Q9::PROTOCOLS::IMERequireList& list) {
    std::string text;
    for (const auto& entry : list.ime_list()) {
      text += (text.empty() ? "" : ",") + std::to_string(entry.ime_id()) + ":" + entry.input_method_str() +
              (entry.is_default() ? "*" : "");
    }
    return text;
  }

  // Contains the process id and the test's name, so neither parallel processes nor different tests
  // meet on one block.
  std::string block_name_ = "zeb-text-input-test-" + std::to_string(zp::CurrentProcessId()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  zeb_test::Journal journal_;
  std::vector<std::string> frames_;
  zp::RecordingClipboard* clipboard_ = nullptr;
  zp::KeyboardLayoutTable* layouts_ = nullptr;
  zp::RecordingWindowKeyPoster* poster_ = nullptr;
  zp::WindowId game_window_ = 0;
  std::unique_ptr<zg::CGameTextInput> input_;
  std::optional<zp::SharedMemoryMapping> block_;
};

TEST_F(TextInputTest, APasteGoesThroughCtrlVAndTheEarlierClipboardComesBack) {
  const zeb_test::RuntimeLogDelta log;
  input_->InputIMEText(Ime("secret words"), 0, true);
  EXPECT_EQ(journal_.Entries(), (Entries{"key 17 1", "key 86 1", "key 17 2", "key 86 2"}));
  // Two writes, in order: the pasted text, then the text that was there before.
  EXPECT_EQ(clipboard_->History(), (Entries{"secret words", "before"}));
  EXPECT_EQ(clipboard_->ReadText(), "before");
  // The log tells the length and kind of the text, 12 bytes of ASCII, and the next check makes
  // sure the words themselves stay out of it.
  EXPECT_EQ(log.Of("ime:12 bytes, ascii"), 1u);
  EXPECT_EQ(log.Of("secret words"), 0u);
}

TEST_F(TextInputTest, APasteOnAnEmptyClipboardLeavesItEmptyAndEmptyOrBrokenTextIsNotPasted) {
  Build({"us"}, std::nullopt);
  input_->InputIMEText(Ime("x"), 0, false);
  EXPECT_EQ(clipboard_->ReadText(), std::nullopt);
  journal_.Clear();
  const zeb_test::RuntimeLogDelta log;
  input_->InputIMEText(Ime(""), 0, false);
  input_->InputIMEText(Q9::PROTOCOLS::DeviceInputIME(), 0, false);  // no text at all: nothing
  input_->InputIMEText(Ime("bad \xC3"), 0, false);
  // Counted once for two calls: the empty text is logged, the message without a text field is not.
  EXPECT_EQ(log.Of("[CFBCGameProxy::IMEString_With_Paste] _string_utf8 = 0"), 1u);
  // "bad " is four bytes and 0xC3 a fifth. That byte opens a two-byte UTF-8 sequence whose second
  // byte is absent, so the conversion fails.
  EXPECT_EQ(log.Of("[CFBCGameProxy::IMEString_With_Paste] utf2unicode failed:5 bytes, non-ascii"), 1u);
  EXPECT_TRUE(journal_.Entries().empty());
  // Still the first paste alone; emptying the clipboard adds no entry to the history.
  EXPECT_EQ(clipboard_->History(), (Entries{"x"}));
}

// The paste empties the clipboard before it looks at the text: an empty or
// broken paste leaves nothing there for the game to paste, not the text
// the clipboard held before.
TEST_F(TextInputTest, AnEmptyOrBrokenPasteEmptiesTheClipboard) {
  for (const std::string& text : {std::string(), std::string("bad \xC3")}) {
    // Built anew for each text, so the second case also starts with something on the clipboard to
    // lose.
    Build({"us"}, std::string("earlier text"));
    input_->InputIMEText(Ime(text), 0, false);
    EXPECT_EQ(clipboard_->ReadText(), std::nullopt) << text;
    EXPECT_TRUE(journal_.Entries().empty()) << text;
  }
  // A message without any text is no paste: the clipboard stays as it is.
  Build({"us"}, std::string("earlier text"));
  input_->InputIMEText(Q9::PROTOCOLS::DeviceInputIME(), 0, false);
  EXPECT_EQ(clipboard_->ReadText(), "earlier text");
}

TEST_F(TextInputTest, PostedCharactersGoToTheGamesOwnWindow) {
  // Seven bytes after the "a" and the backspace form two characters: E4 BD A0 is U+4F60 and F0 9F
  // 98 80 is U+1F600. Each is posted as one whole code point, and the backspace goes out as a key
  // of its own.
  input_->InputIMEText(Ime("a\b\xE4\xBD\xA0\xF0\x9F\x98\x80"), 1, false);
  const std::string w = std::to_string(game_window_);
  EXPECT_EQ(poster_->Journal(),
            (Entries{"char " + w + " U+0061", "backspace " + w, "char " + w + " U+4F60", "char " + w + " U+1F600"}));
}

TEST_F(TextInputTest, TheInputMethodModeTypesAsciiAndSharesTheRest) {
  // The expected typing calls, and the first byte of the block's text area afterwards, where 0
  // means that nothing was shared.
  struct Case {
    std::string text;
    Entries typed;
    std::uint8_t first_text_byte;
  };
  // One non-ASCII character sends the whole text to the block, so 'h' is its first byte. The last
  // two cases sit on either side of the limit: 1023 bytes are typed, 1024 are neither typed nor
  // shared.
  const Case cases[] = {
      {"hello", {"type hello"}, 0},
      {"h\xC3\xA9llo", {}, 'h'},
      {std::string(1023, 'a'), {"type " + std::string(1023, 'a')}, 0},
      {std::string(1024, 'a'), {}, 0},  // too long for the text call: nothing happens
  };
  for (const Case& c : cases) {
    journal_.Clear();
    // Without this the 'h' of the second case would still be in the block when the later ones are
    // checked.
    input_->Method().ClearText();
    input_->InputIMEText(Ime(c.text), 2, false);
    EXPECT_EQ(journal_.Entries(), c.typed) << c.text.size();
    EXPECT_EQ(block_->bytes()[zg::InputMethod::kTextOffset], c.first_text_byte) << c.text.size();
  }
  journal_.Clear();
  input_->InputIMEText(Ime("hello"), 7, false);  // an unknown mode enters nothing
  EXPECT_TRUE(journal_.Entries().empty());
  EXPECT_TRUE(poster_->Journal().empty());
  // Covers the whole test: neither mode 2 nor the unknown mode has touched the clipboard.
  EXPECT_TRUE(clipboard_->History().empty());
}

TEST_F(TextInputTest, DeviceStatusNeedsBothFields) {
  const zeb_test::RuntimeLogDelta log;
  NUX::PROTOCOLS::IMEStatusNotify notify;
  notify.set_terminal_type(Q9::PROTOCOLS::PC_WEB);
  input_->InputIMEStatusNotify(notify);
  EXPECT_EQ(log.Of("[CFBCGameProxy::InputIMEStatusNotify] InputIMEStatusNotify data error."), 1u);
  // The terminal type alone was present, yet its byte stays 0: an incomplete message is refused as
  // a whole.
  EXPECT_EQ(block_->bytes()[0], 0);
  notify.set_status_type(NUX::PROTOCOLS::STATUS_SHOW);
  input_->InputIMEStatusNotify(notify);
  // The same message, now complete, stores PC_WEB as 6 and STATUS_SHOW as 1.
  EXPECT_EQ(block_->bytes()[0], 6);
  EXPECT_EQ(block_->bytes()[1], 1);
}

TEST_F(TextInputTest, TheLayoutListIsFilteredByTheServerLanguage) {
  Build({"us", "jp", "fr", "xx"}, std::nullopt);  // "xx": a layout of unknown language, left out
  input_->IMERequireList("ja-JP");
  auto list = LastFrame<Q9::PROTOCOLS::IMERequireList>(0);
  EXPECT_EQ(list.msg_type(), Q9::PROTOCOLS::IMERequireList::RESP);
  // US English stays in the list beside the requested language, and French drops out. The star
  // marks the layout in use.
  EXPECT_EQ(Names(list), "0:en-US*,1:ja-JP");
  input_->IMERequireList("ko-KR");  // not installed: every layout
  // All three known layouts come back with ids that follow their order; "xx" is still left out.
  EXPECT_EQ(Names(LastFrame<Q9::PROTOCOLS::IMERequireList>(0)), "0:en-US*,1:ja-JP,2:fr-FR");
}

TEST_F(TextInputTest, ASelectionSwitchesTheLayoutAndAnswersWithTheCurrentOne) {
  Build({"us", "jp"}, std::nullopt);
  Q9::PROTOCOLS::IMESelect select;
  select.set_msg_type(Q9::PROTOCOLS::IMESelect::REQ);
  select.mutable_input_method()->set_input_method_str("ja-JP");
  // Before any list: nothing is switched; the answer carries the current layout.
  input_->IMESelect(select);
  // The answer is a frame of minor id 1, where the layout list uses 0.
  auto answer = LastFrame<Q9::PROTOCOLS::IMESelect>(1);
  EXPECT_EQ(answer.error_code(), -1);
  EXPECT_EQ(answer.input_method().input_method_str(), "en-US");
  EXPECT_EQ(layouts_->List()[0].current, true);
  // Now the list is known: the layout is switched to.
  input_->IMESelect(select);
  answer = LastFrame<Q9::PROTOCOLS::IMESelect>(1);
  EXPECT_EQ(answer.error_code(), 0);
  EXPECT_EQ(answer.input_method().input_method_str(), "ja-JP");
  // The id is the layout's place in the list: "us" is 0 and "jp" is 1.
  EXPECT_EQ(answer.input_method().ime_id(), 1u);
  EXPECT_TRUE(answer.input_method().is_default());
  EXPECT_TRUE(layouts_->List()[1].current);
  // The list matches without regard to case but the language table does
  // not: a request in small letters ends on US English and says so.
  select.mutable_input_method()->set_input_method_str("ja-jp");
  input_->IMESelect(select);
  EXPECT_EQ(LastFrame<Q9::PROTOCOLS::IMESelect>(1).error_code(), -1);
  EXPECT_TRUE(layouts_->List()[0].current);
  // The game start's language, "en-US", goes back to "us".
  layouts_->Activate("jp");
  input_->SetDefaultInputLanguage("en-US");
  EXPECT_TRUE(layouts_->List()[0].current);
}

// Checks both directions of the table. "pt-BR", the differently cased "ZH-CN" and the empty tag
// all fall back to the US id and layout.
TEST(ImeLanguageTableTest, TagsMapExactlyAndEverythingElseIsUsEnglish) {
  struct Case {
    const char* tag;
    const char* id;
    const char* xkb;
  };
  for (const Case& c : {Case{"zh-CN", "00000804", "cn"}, Case{"th-TH", "0000041E", "th"},
                        Case{"ja-JP", "00000411", "jp"}, Case{"ru-RU", "00000419", "ru"},
                        Case{"pt-BR", "00000409", "us"}, Case{"ZH-CN", "00000409", "us"}, Case{"", "00000409", "us"}}) {
    EXPECT_EQ(zg::LanguageTagToLayoutId(c.tag), c.id) << c.tag;
    EXPECT_EQ(zg::XkbLayoutForTag(c.tag), c.xkb) << c.tag;
  }
  EXPECT_EQ(zg::LanguageTagOfXkbLayout("tw"), "zh-TW");
  EXPECT_EQ(zg::LanguageTagOfXkbLayout("gb"), "en-GB");
  // The way back has no such fallback: an unknown layout gives no tag, and this is why "xx" is
  // missing from the lists above.
  EXPECT_EQ(zg::LanguageTagOfXkbLayout("xx"), std::nullopt);
}

}  // namespace
