#pragma once
// A uinput multi-touch screen (type B slots): one slot per contact id.
#include <memory>

#include "platform/input/touch_sink.h"
#include "platform/uinput_device.h"

namespace Zephorama::platform {

class UinputTouchSink : public TouchSink {
 public:
  static std::unique_ptr<UinputTouchSink> Open(std::int32_t width, std::int32_t height, std::int32_t contacts);

  TouchInjectResult Inject(const std::vector<TouchRecord>& records) override;
  std::string BackendName() const override { return "uinput"; }

 private:
  UinputTouchSink(UinputDevice device, std::int32_t contacts)
      : device_(std::move(device)), tracking_(static_cast<std::size_t>(contacts), -1) {}
  bool EmitContact(const TouchRecord& record);

  UinputDevice device_;
  std::vector<std::int32_t> tracking_;  // tracking id per slot, -1 when lifted
  std::int32_t next_tracking_id_ = 1;
};

}  // namespace Zephorama::platform
