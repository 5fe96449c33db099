/*
 * Stands in for a real encoder in channel tests: it writes the calls it receives to a journal,
 * returns preset answers, and delivers frames when the test asks for them. The factory owns the
 * journal, the answers and the counters, and its encoders hold references to them, so the factory
 * has to outlive its encoders. A channel gets an encoder from Make and calls Init, which supplies
 * the sink; after that the test can reach the encoder through Last and push frames with Emit.
 */
#pragma once
// An encoder that records every call in a journal shared with the test,
// answers as the test configures, and emits frames into its channel's sink
// the way a real encoder does (copy into the buffer, then the callback).
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GameProxy/FBCObjectEx/EncodedFrameSink.h"
#include "GameProxy/FBCObjectEx/EncoderChannelCfg.h"
#include "GameProxy/FBCObjectEx/GrabInfo.h"
#include "GameProxy/FBCObjectEx/IFBCEncoder.h"
#include "support/journal.h"

namespace fbc_test {

namespace zg = Zephorama::GAMESERVER;

using Journal = zeb_test::Journal;

// What the encoders made by one factory answer.
struct EncoderAnswers {
  // The answers are read at the moment of each call, so a test can change one while encoders exist
  // and the next call returns it. They are atomic because the calls may come from another thread
  // than the test's.
  std::atomic<int> init{1};
  std::atomic<int> encode_start{1};
  std::atomic<int> pause{1};
  std::atomic<int> modify{1};
};

class RecordingEncoder : public zg::IFBCEncoder {
 public:
  RecordingEncoder(Journal& journal, EncoderAnswers& answers, std::atomic<int>& released)
      : journal_(journal), answers_(answers), released_(released) {}

  void SetGlobalStatus(zg::IFBCGlobalStatus*) override { Add("SetGlobalStatus"); }
  // The text is appended to a std::string, so config must not be null.
  void SetExtraConfig(const char* config) override { Add(std::string("SetExtraConfig ") + config); }
  void SetBitrateControl(int control) override { Add("SetBitrateControl " + std::to_string(control)); }
  void SetExtension(void* extension) override { Add(extension == nullptr ? "SetExtension null" : "SetExtension"); }
  int Init(const zg::GrabInfo* grab, std::int32_t channel_id, const zg::EncoderChannelCfg* cfg,
           zg::EncodedFrameSink* sink) override {
    // The id is stored before the journal line is written, so this call already appears under its
    // channel, while setters called earlier appear under [-1]. The config is copied, but the sink
    // is kept as a pointer and must stay alive as long as frames are emitted. All of this is
    // stored even when the configured answer is a failure.
    channel_id_ = channel_id;
    cfg_ = *cfg;
    sink_ = sink;
    Add("Init " + std::to_string(channel_id) + " grab " + std::to_string(grab->texture_index) + " " +
        std::to_string(grab->width) + "x" + std::to_string(grab->height));
    return answers_.init.load();
  }
  int EncodeStart(int arg) override {
    Add("EncodeStart " + std::to_string(arg));
    return answers_.encode_start.load();
  }
  int ModifyBitRate(int kbps, int max_kbps) override {
    Add("ModifyBitRate " + std::to_string(kbps) + " " + std::to_string(max_kbps));
    return answers_.modify.load();
  }
  int ModifyEncSize(int width, int height) override {
    Add("ModifyEncSize " + std::to_string(width) + " " + std::to_string(height));
    return answers_.modify.load();
  }
  // The new rate is journaled but not written to cfg_, so GetFps goes on returning the rate given
  // at Init. Bit rate and size changes leave cfg_ alone in the same way.
  int ModifyFPS(int fps) override {
    Add("ModifyFPS " + std::to_string(fps));
    return answers_.modify.load();
  }
  int ModifyQP(const NUX::PROTOCOLS::EncoderQP*, const NUX::PROTOCOLS::EncoderQP*) override {
    Add("ModifyQP");
    return answers_.modify.load();
  }
  int GetFps() override { return cfg_.fps; }
  int GetCodec() override { return cfg_.eEncType; }
  int PauseEncode() override {
    Add("PauseEncode");
    return answers_.pause.load();
  }
  int IsSupported() override {
    Add("IsSupported");
    return 1;
  }
  // Answers 1 whatever the size, so a caller that asks is told to rebuild even for an unchanged
  // grab.
  int NeedRebuild(const zg::GrabInfo* grab) override {
    Add("NeedRebuild " + std::to_string(grab->width) + "x" + std::to_string(grab->height));
    return 1;
  }
  void ForceIFrame() override { Add("ForceIFrame"); }
  // The encoder deletes itself, so it must come from new and must not be touched after this call.
  // The journal line and the count come first because they need its members.
  void Release() override {
    Add("Release");
    released_.fetch_add(1);
    delete this;
  }

  // Copies `bytes` into the sink's buffer and calls the sink back.
  void Emit(const std::string& bytes, std::int32_t frame_type, std::uint32_t sps_length = 0,
            std::uint64_t pts_ms = 0) {
    // Init must have run, since sink_ is null until then, and the bytes must fit into the sink's
    // buffer. The copy precedes the callback because the frame info carries a size but no data
    // pointer. The callback runs on the calling thread, before Emit returns.
    std::memcpy(sink_->buffer.data(), bytes.data(), bytes.size());
    zg::EncodedFrameInfo frame;
    frame.size = static_cast<std::uint32_t>(bytes.size());
    frame.width = static_cast<std::uint32_t>(cfg_.width);
    frame.height = static_cast<std::uint32_t>(cfg_.height);
    frame.frame_type = frame_type;
    frame.channel_id = channel_id_;
    frame.sps_length = sps_length;
    frame.pts_ms = pts_ms;
    sink_->callback(sink_->user, frame);
  }

  const zg::EncoderChannelCfg& cfg() const { return cfg_; }

 private:
  void Add(const std::string& what) { journal_.Add("[" + std::to_string(channel_id_) + "] " + what); }

  Journal& journal_;
  EncoderAnswers& answers_;
  std::atomic<int>& released_;
  std::int32_t channel_id_ = -1;
  zg::EncoderChannelCfg cfg_;
  zg::EncodedFrameSink* sink_ = nullptr;
};

// Makes recording encoders and remembers the ones still alive by channel.
class RecordingEncoderFactory {
 public:
  // The caller gets the owning pointer while the list keeps a plain one for Last. Once no call is
  // in progress, made minus released is the number of encoders still alive.
  zg::EncoderPtr Make() {
    made.fetch_add(1);
    auto* encoder = new RecordingEncoder(journal, answers, released);
    std::lock_guard<std::mutex> guard(lock_);
    encoders_.push_back(encoder);
    return zg::EncoderPtr(encoder);
  }
  // The last encoder made (valid while its channel exists).
  RecordingEncoder* Last() {
    std::lock_guard<std::mutex> guard(lock_);
    return encoders_.empty() ? nullptr : encoders_.back();
  }

  Journal journal;
  EncoderAnswers answers;
  std::atomic<int> made{0};
  std::atomic<int> released{0};

 private:
  std::mutex lock_;
  std::vector<RecordingEncoder*> encoders_;
};

}  // namespace fbc_test
