#pragma once
// The test door of the recording encoder runtime: what its codecs were
// asked to do, in order, and failures injected into the next calls.
#include <string>
#include <vector>

namespace zenc {

class IRecordingControl {
 public:
  // Forgets the journal and the injected failures.
  virtual void Reset() = 0;
  // One entry per codec call: "Open h264 64x48 fps 30/1 rate 1000000/1000000 vbv 100000 qp 0-0 aq 1 gop -1",
  // "Change ...", "Encode 64x48 idr 1 pixel 10 20 30" (B, G, R of the
  // top-left pixel), "EndOfStream".
  virtual std::vector<std::string> Calls() = 0;
  // The next `times` calls named `call` ("Open", "Change", "Encode") fail.
  virtual void FailNext(const std::string& call, int times) = 0;

 protected:
  ~IRecordingControl() = default;
};

inline constexpr const char* kRecordingControlExport = "ZencRecordingControl";
using RecordingControlFn = IRecordingControl* (*)();

}  // namespace zenc
