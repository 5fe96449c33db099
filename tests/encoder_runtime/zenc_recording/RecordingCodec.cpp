/*
 * Stands in for a real codec behind the encoder runtime, so tests can see which settings and
 * pictures reach it. Opens, changes, encodes and stream ends are written as text to one journal
 * shared by all codec instances, and a test reads that journal through the exported control. The
 * control can also make the next calls of a given name fail. Load keeps the picture's first pixel
 * and Encode reports it, so Load must come first for the entry to describe the current picture.
 */
#include "tests/encoder_runtime/zenc_recording/RecordingCodec.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/encoder_runtime/zenc_recording/RecordingControl.h"

namespace zenc {

namespace {

constexpr std::uint32_t kRecordedQp = 26;

class RecordingJournal : public IRecordingControl {
 public:
  // The local static is built once, on first use, so codecs and the exported control reach the
  // same journal.
  static RecordingJournal& Instance() {
    static RecordingJournal journal;
    return journal;
  }
  void Reset() override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
    failures_.clear();
  }
  std::vector<std::string> Calls() override {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  // Sets the remaining count and does not add to it. The key is the bare call name, such as
  // "Encode", not the full entry.
  void FailNext(const std::string& call, int times) override {
    std::lock_guard<std::mutex> guard(lock_);
    failures_[call] = times;
  }
  // Journals the call; true when it is to fail.
  bool Record(const std::string& name, const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    // The entry is stored before the failure check, so failed calls appear too. With a count of 2,
    // two calls fail and the third succeeds.
    calls_.push_back(entry);
    auto it = failures_.find(name);
    if (it == failures_.end() || it->second <= 0) return false;
    --it->second;
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
  std::map<std::string, int> failures_;
};

// Gives one line tests can compare, such as "Open h264 64x48 fps 30/1 rate 20000/20000 vbv 2000 qp
// --- aq 0 gop -1". A disabled QP limit prints as "-", and an infinite GOP as -1.
std::string Describe(const char* name, const CodecSettings& s) {
  return std::string(name) + (s.kind == CodecKind::kH264 ? " h264 " : " hevc ") + std::to_string(s.width) + "x" +
         std::to_string(s.height) + " fps " + std::to_string(s.fps_num) + "/" + std::to_string(s.fps_den) +
         " rate " + std::to_string(s.average_bitrate) + "/" + std::to_string(s.max_bitrate) + " vbv " +
         std::to_string(s.vbv_buffer_bits) + " qp " +
         (s.min_qp_enabled ? std::to_string(s.min_qp.qpIntra) + "," + std::to_string(s.min_qp.qpInterP) : "-") +
         "-" + (s.max_qp_enabled ? std::to_string(s.max_qp.qpIntra) + "," + std::to_string(s.max_qp.qpInterP) : "-") +
         " aq " + std::to_string(s.aq ? 1 : 0) + " gop " +
         std::to_string(s.gop_length == kInfiniteGopLength ? -1 : static_cast<long long>(s.gop_length));
}

}  // namespace

// Writes a start code, the codec's NAL header (one byte for H.264, two for HEVC) and the number in
// five groups of seven bits, highest first: 200 becomes 80 80 80 81 C8 in hex.
void RecordingCodec::AppendNal(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t number) const {
  const std::uint8_t start[] = {0, 0, 0, 1};
  out.insert(out.end(), start, start + 4);
  if (kind_ == CodecKind::kH264) {
    out.push_back(static_cast<std::uint8_t>(0x60 | type));
  } else {
    out.push_back(static_cast<std::uint8_t>(type << 1));
    out.push_back(1);
  }
  // Every payload byte has its top bit set, so no start code can appear inside.
  for (int shift = 28; shift >= 0; shift -= 7) out.push_back(static_cast<std::uint8_t>(0x80 | ((number >> shift) & 0x7F)));
}

EncStatus RecordingCodec::Open(const CodecSettings& settings) {
  if (RecordingJournal::Instance().Record("Open", Describe("Open", settings))) return kEncGeneric;
  settings_ = settings;
  opened_ = true;
  // Opening again forces a key picture, but the picture count runs on, so numbers do not repeat
  // after a restart.
  next_is_key_ = true;
  return kEncSuccess;
}

EncStatus RecordingCodec::Change(const CodecSettings& settings) {
  if (RecordingJournal::Instance().Record("Change", Describe("Change", settings))) return kEncInvalidParam;
  // The key flag is left alone, so a change in place continues with P pictures.
  settings_ = settings;
  return kEncSuccess;
}

EncStatus RecordingCodec::Load(const CodecPicture& picture) {
  for (int c = 0; c < 3; ++c) loaded_pixel_[c] = picture.bgra[c];
  return kEncSuccess;
}

EncStatus RecordingCodec::Encode(const CodecPicture& picture, CodecOutput& output) {
  const bool key = picture.force_idr || next_is_key_;
  const std::uint8_t* p = loaded_pixel_;
  const std::string entry = "Encode " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                            " idr " + std::to_string(key ? 1 : 0) + " pixel " + std::to_string(p[0]) + " " +
                            std::to_string(p[1]) + " " + std::to_string(p[2]) + " sei " +
                            std::to_string(picture.sei_count);
  // A failure returns before the count and key flag change, so a retry yields the same number and
  // is still a key picture.
  if (RecordingJournal::Instance().Record("Encode", entry)) return kEncGeneric;
  if (!opened_) return kEncNotInitialized;
  output.bytes.clear();
  const std::uint32_t number = pictures_++;
  if (kind_ == CodecKind::kH264) {
    // Parameter sets precede the IDR slice and carry the width and height as their numbers, so the
    // output shows the settings in force.
    if (key) {
      AppendNal(output.bytes, 7, settings_.width);
      AppendNal(output.bytes, 8, settings_.height);
    }
    AppendNal(output.bytes, key ? 5 : 1, number);
  } else {
    if (key) {
      AppendNal(output.bytes, 32, 0);
      AppendNal(output.bytes, 33, settings_.width);
      AppendNal(output.bytes, 34, settings_.height);
    }
    AppendNal(output.bytes, key ? 19 : 1, number);
  }
  output.picture_type = key ? kPicTypeIdr : kPicTypeP;
  output.average_qp = kRecordedQp;
  next_is_key_ = false;
  return kEncSuccess;
}

void RecordingCodec::EndOfStream() { RecordingJournal::Instance().Record("EndOfStream", "EndOfStream"); }

std::unique_ptr<CodecBackend> MakeCodecBackend(CodecKind kind) { return std::make_unique<RecordingCodec>(kind); }

}  // namespace zenc

// The unmangled, visible name lets a test look the control up in the loaded library. The journal
// belongs to the library, so callers must not delete it or use it after unloading.
extern "C" __attribute__((visibility("default"))) zenc::IRecordingControl* ZencRecordingControl() {
  return &zenc::RecordingJournal::Instance();
}
