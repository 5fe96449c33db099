// The touch sinks and pad buses over every backend: the recording ones must
// pass; the uinput ones run only where /dev/uinput is usable.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/input/input_device_list.h"
#include "tests/doubles/recording_pad_bus.h"
#include "tests/doubles/recording_touch_sink.h"
#include "platform/input/uinput_pad_bus.h"
#include "platform/input/uinput_touch_sink.h"
#include "platform/uinput_device.h"

namespace {

namespace zp = Zephorama::platform;

// The name is both the BackendName the test expects and the suffix of the test's name, so it may
// hold only letters, digits and underscores.
struct Backend {
  std::string name;
  bool needs_uinput;
};

// GoogleTest finds this by argument lookup, so it must stay in Backend's namespace; failures then
// show the name instead of raw bytes.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

class TouchSinkTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<zp::TouchSink> Open() {
    if (GetParam().needs_uinput) return zp::UinputTouchSink::Open(1920, 1080, 10);
    return std::make_unique<zp::RecordingTouchSink>();
  }
};

TEST_P(TouchSinkTest, DownMoveAndLiftAreInjected) {
  // Checked before Open, so a machine without uinput skips the case instead of failing on a null
  // sink.
  if (GetParam().needs_uinput && !zp::UinputDevice::Usable()) GTEST_SKIP() << "/dev/uinput is not usable";
  std::unique_ptr<zp::TouchSink> sink = Open();
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->BackendName(), GetParam().name);
  zp::TouchRecord record;
  record.contact_id = 2;
  record.x = 100;
  record.y = 200;
  // One contact goes through its whole life: only the flags change, and the order counts, since an
  // update or a lift needs the contact to be down.
  for (const std::uint32_t flags : {zp::kTouchFlagsDown, zp::kTouchFlagsUpdate, zp::kTouchFlagsUp}) {
    record.flags = flags;
    EXPECT_EQ(sink->Inject({record}), zp::TouchInjectResult::kInjected) << flags;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TouchSinkTest,
                         ::testing::Values(Backend{"recording", false}, Backend{"uinput", true}),
                         [](const auto& info) { return info.param.name; });

class PadBusTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Unlike the touch sink, a pad bus is made unconnected; it takes no pad until Connect succeeds,
  // which the test checks by plugging too early.
  std::unique_ptr<zp::PadBus> Open() {
    if (GetParam().needs_uinput) return std::make_unique<zp::UinputPadBus>();
    return std::make_unique<zp::RecordingPadBus>();
  }
};

TEST_P(PadBusTest, PluggedPadTakesReportsAndUnplugsAgain) {
  if (GetParam().needs_uinput && !zp::UinputDevice::Usable()) GTEST_SKIP() << "/dev/uinput is not usable";
  std::unique_ptr<zp::PadBus> bus = Open();
  EXPECT_EQ(bus->BackendName(), GetParam().name);
  EXPECT_FALSE(bus->Plug(0)) << "plugging needs a connected bus";
  ASSERT_TRUE(bus->Connect());
  // Real pads with the same ids may be attached already, so the count is compared with this one: 1
  // before must become 2, not 1.
  const int before = zp::CountInputDevices(zp::kX360VendorId, zp::kX360ProductId);
  ASSERT_TRUE(bus->Plug(0));
  EXPECT_TRUE(bus->IsAttached(0));
  EXPECT_EQ(bus->UserIndex(0), 0);
  // The recording bus creates no kernel device, so only uinput can change the count.
  if (GetParam().needs_uinput) {
    EXPECT_EQ(zp::CountInputDevices(zp::kX360VendorId, zp::kX360ProductId), before + 1);
  }
  zp::PadReport report;
  report.buttons = 0x1001;
  // The lowest signed 16-bit value, whose positive counterpart does not fit in 16 bits.
  report.thumb_ly = -32768;
  EXPECT_TRUE(bus->Update(0, report));
  EXPECT_FALSE(bus->Update(1, report)) << "pad 1 is not plugged";
  bus->Unplug(0);
  // Unplugging must also give up the user index, not only the attachment.
  EXPECT_FALSE(bus->IsAttached(0));
  EXPECT_FALSE(bus->UserIndex(0).has_value());
  bus->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Backends, PadBusTest,
                         ::testing::Values(Backend{"recording", false}, Backend{"uinput", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
