/*
 * Tests the input method's shared memory block from both sides: the class under test writes text
 * and device status, while the test acts as the outside program. Text is checked by a separate
 * python3 process that reads the raw block, and smaller checks go through a second mapping in this
 * process. In the other direction the test stores a state and a type, raises the change counter,
 * and waits for the class's polling to call the status callback. Initialize has to come first,
 * because it creates the block that the helpers open.
 */
#include "GameProxy/InputMethod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/child_process.h"
#include "platform/shared_memory.h"
#include "support/files.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using namespace std::chrono_literals;
using IM = zg::InputMethod;

// The input-method program's side, read by a separate python3 process: the
// text bytes up to the first NUL (hex), where that NUL is, the text counter,
// and the block's size and mode.
constexpr const char* kReader = R"(
import os, stat, struct, sys
path, out = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
area = data[9:2060]
end = area.index(b'\0')
mode = stat.S_IMODE(os.stat(path).st_mode)
counter = struct.unpack('<I', data[2060:2064])[0]
area[:end].decode('utf-8')  # a cut text is still whole UTF-8
open(out, 'w').write('%s %d %d %d %o' % (area[:end].hex(), end, counter, len(data), mode))
)";

// The digits are lower case to match what Python's hex() prints. The loop variable is unsigned
// because a byte such as 0xC3 could otherwise be negative, and the shift would give an index
// outside the digits.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

class InputMethodTest : public ::testing::Test {
 protected:
  // Shared memory outlives its mappings, so the name is removed after each test, whether it passed
  // or not.
  void TearDown() override { zp::RemoveSharedMemory(name_); }

  // The short poll period keeps the waits brief, and the default lifetime of 60 seconds keeps the
  // timed wipe out of tests that read the text back.
  IM::Options Options(std::chrono::milliseconds lifetime = 60s) {
    IM::Options options;
    options.block_name = name_;
    options.poll_period = 2ms;
    options.text_lifetime = lifetime;
    return options;
  }

  // What the other process reads from the block.
  std::string ReadBack() {
    const std::string out = folder_.File("read.txt");
    zp::ChildSpawnRequest request;
    request.program = "/usr/bin/python3";
    // The first argument is the program's own name. After -c and the script, the two paths arrive
    // in the script as sys.argv[1] and sys.argv[2].
    request.arguments = {"python3", "-c", kReader, "/dev/shm/" + name_, out};
    zp::ChildProcess reader = zp::ChildProcess::Spawn(request);
    EXPECT_TRUE(reader.Valid());
    const std::optional<zp::ChildExit> exit = reader.WaitExit(20s);
    // The script raises, and so exits with another code, when the text area holds no NUL or the
    // text is not whole UTF-8, so this line checks those two rules as well.
    EXPECT_TRUE(exit && exit->code == 0);
    return zeb_test::ReadFile(out);
  }

  // The outside program's side, in this process.
  unsigned char* Block() {
    if (!outside_) outside_ = zp::OpenSharedMemory(name_);
    return outside_ ? outside_->bytes() : nullptr;
  }
  void ProgramReports(std::uint8_t state, std::uint8_t type) {
    Block()[IM::kStateOffset] = state;
    Block()[IM::kTypeOffset] = type;
    // The counter is raised last because it announces the change; raised first, a poll in between
    // could pick up the old state and type.
    zp::StoreLe32(Block() + IM::kChangeCounterOffset, zp::LoadLe32(Block() + IM::kChangeCounterOffset) + 1);
  }

  // The process id and the test's name keep test processes that run at the same time out of each
  // other's blocks.
  std::string name_ = "zeb-ime-test-" + std::to_string(zp::CurrentProcessId()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  zeb_test::TempFolder folder_;
  std::optional<zp::SharedMemoryMapping> outside_;
};

TEST_F(InputMethodTest, NonAsciiTextIsReadBackByAnotherProcessWithinTheBounds) {
  IM method(Options());
  ASSERT_TRUE(method.Initialize());
  const std::string hello = "h\xC3\xA9llo";
  EXPECT_FALSE(method.WriteText(hello));
  // The text is 6 bytes long because the accented letter takes two, so its NUL is at 6. The
  // counter stands at 1 after the first write, and mode 600 means that only the owner can open the
  // block.
  EXPECT_EQ(ReadBack(), Hex(hello) + " 6 1 2064 600");
  // 1000 three-byte characters: cut to 683 whole ones (2049 bytes), the
  // last byte of the area stays NUL, nothing of the old text is left.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\xE4\xBD\xA0";
  const zeb_test::RuntimeLogDelta log;
  EXPECT_FALSE(method.WriteText(long_text));
  // The area runs from byte 9 up to byte 2060, which is 2051 bytes with one reserved for the NUL.
  // Of the 2050 left, 683 characters of three bytes fill 2049; a further byte would split a
  // character.
  EXPECT_EQ(ReadBack(), Hex(long_text.substr(0, 2049)) + " 2049 2 2064 600");
  EXPECT_EQ(Block()[IM::kTextCounterOffset - 1], 0);
  EXPECT_EQ(log.Of("\xE4\xBD\xA0"), 0u);  // the text itself is never logged
  EXPECT_EQ(log.Of("text cut to the text area: 3000 bytes, non-ascii"), 1u);
  // A shorter text after a longer one leaves no tail behind.
  EXPECT_FALSE(method.WriteText(hello));
  EXPECT_EQ(ReadBack(), Hex(hello) + " 6 3 2064 600");
}

TEST_F(InputMethodTest, AsciiIsNotWrittenAndTheTextCounterWrapsAfterTenThousand) {
  IM method(Options());
  ASSERT_TRUE(method.Initialize());
  // True means the text was pure ASCII and was left alone, control characters included; false
  // means it went the way of the block.
  EXPECT_TRUE(method.WriteText("hello\b"));
  EXPECT_TRUE(method.WriteText("\xC2\x80"));  // U+0080 is not above 128
  EXPECT_EQ(zp::LoadLe32(Block() + IM::kTextCounterOffset), 0u);
  EXPECT_EQ(Block()[IM::kTextOffset], 0);
  zp::StoreLe32(Block() + IM::kTextCounterOffset, 10000);
  EXPECT_FALSE(method.WriteText("\xC3\xA9"));
  // After 10000 the counter goes on with 1 and not 0, so 0 still marks a block that has had no
  // text.
  EXPECT_EQ(zp::LoadLe32(Block() + IM::kTextCounterOffset), 1u);
}

TEST_F(InputMethodTest, TextIsWipedAfterItsTimeAndNeverWrittenForAPasswordField) {
  IM method(Options(30ms));
  ASSERT_TRUE(method.Initialize());
  EXPECT_FALSE(method.WriteText("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(Block()[IM::kTextOffset], 0xC3);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return Block()[IM::kTextOffset] == 0; }));
  std::atomic<int> reported{0};
  // The callback is a plain function with a context pointer, so the lambda cannot capture and the
  // counter travels through the void pointer.
  method.SetStatusCallback([](std::uint8_t, std::uint8_t, void* count) { ++*static_cast<std::atomic<int>*>(count); },
                           &reported);
  ProgramReports(1, IM::kPasswordType);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return reported.load() >= 1; }));  // the password field is known
  const std::uint32_t counter = zp::LoadLe32(Block() + IM::kTextCounterOffset);
  EXPECT_FALSE(method.WriteText("p\xC3\xA4ss"));
  EXPECT_EQ(Block()[IM::kTextOffset], 0);
  // Comparing the counter as well as the text shows that the password was not written and wiped
  // again in between.
  EXPECT_EQ(zp::LoadLe32(Block() + IM::kTextCounterOffset), counter);
}

TEST_F(InputMethodTest, TheProgramsChangesAreReportedOnceAndTheDeviceStatusIsWritten) {
  IM method(Options());
  std::mutex lock;
  std::vector<std::pair<int, int>> seen;
  struct Context {
    std::mutex* lock;
    std::vector<std::pair<int, int>>* seen;
  } context{&lock, &seen};
  method.SetStatusCallback(
      [](std::uint8_t state, std::uint8_t type, void* raw) {
        auto* c = static_cast<Context*>(raw);
        std::lock_guard<std::mutex> guard(*c->lock);
        c->seen->push_back({state, type});
      },
      &context);
  method.SetInputMethodStatus(6, 1);  // before Initialize: nothing written
  ASSERT_TRUE(method.Initialize());
  EXPECT_EQ(Block()[IM::kTerminalTypeOffset], 0);
  method.SetInputMethodStatus(6, 1);
  EXPECT_EQ(Block()[IM::kTerminalTypeOffset], 6);
  EXPECT_EQ(Block()[IM::kDeviceStatusOffset], 1);
  method.SetTerminalType(2);
  EXPECT_EQ(Block()[IM::kTerminalTypeOffset], 2);
  // The callback runs on the polling side while the test reads, so the list is copied under the
  // lock.
  auto seen_now = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  };
  ProgramReports(1, 4);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return seen_now().size() == 1; }));
  EXPECT_EQ(seen_now()[0], (std::pair<int, int>{1, 4}));
  // The same bytes with the device keyboard's status equal to the state:
  // nothing new. With the device keyboard hidden, the same bytes again.
  ProgramReports(1, 4);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return zp::LoadLe32(Block() + IM::kChangeCounterOffset) == 2; }));
  // The counter waited for above is written by ProgramReports itself and says nothing about the
  // poller. A report that must not come cannot be waited for, so the poller is simply given time
  // to make the mistake.
  std::this_thread::sleep_for(20ms);  // ten polls
  method.SetInputMethodStatus(2, 0);
  ProgramReports(1, 4);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return seen_now().size() == 2; }));
  // The device status is 0 and now equals the state, yet the report comes through because the
  // state itself changed from 1 to 0.
  ProgramReports(0, 4);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return seen_now().size() == 3; }));
  EXPECT_EQ(seen_now(), (std::vector<std::pair<int, int>>{{1, 4}, {1, 4}, {0, 4}}));
}

TEST_F(InputMethodTest, ABlockOthersCanReachIsNotUsed) {
  {
    // The inner scope ends the mapping but leaves the named block behind, so Initialize meets one
    // that already exists.
    std::optional<zp::SharedMemoryMapping> foreign = zp::CreateSharedMemory(name_, IM::kBlockSize);
    ASSERT_TRUE(foreign);
  }
  // Mode 0644 lets other users read the block, and with it any typed text, so Initialize must
  // refuse it even though size and owner fit.
  ASSERT_EQ(::chmod(("/dev/shm/" + name_).c_str(), 0644), 0);
  const zeb_test::RuntimeLogDelta log;
  IM method(Options());
  EXPECT_FALSE(method.Initialize());
  EXPECT_FALSE(method.Initialized());
  EXPECT_EQ(log.Of("[InputMethod::Initialize] CreateAndMapFileMap CFailed, ErrorCode0 (not owner-only)"), 1u);
}

}  // namespace
