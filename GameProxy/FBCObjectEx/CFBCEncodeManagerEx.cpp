/*
 * Carries channel orders to the encoders: an order finds its entry by id and calls the encoder
 * while lock_ is held. SetEncoderChannel works in separate locked steps, first CreateChannel with
 * MakeEncoder, then the append, then the start, so other orders can run between them. A status
 * with a grab mode must be set before a channel can be made. Pictures come in through NeedRebuild,
 * which keeps the last one so that a channel made later is initialised with it.
 */
#include "GameProxy/FBCObjectEx/CFBCEncodeManagerEx.h"

#include <thread>
#include <utility>

#include "GameProxy/FBCObjectEx/IFBCGlobalStatus.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {
constexpr const char* kTag = "[CFBCEncoderManager] ";
constexpr const char* kTagEx = "[CFBCEncodeManagerEx] ";
}  // namespace

CFBCEncodeManagerEx::CFBCEncodeManagerEx(EncoderFactory factory) : factory_(std::move(factory)) {}

// The iterator may be used only until the lock is released; after that another order can erase the
// entry, which is why SetEncoderChannel searches again before it starts the encoder.
CFBCEncodeManagerEx::ChannelList::iterator CFBCEncodeManagerEx::Find(std::int32_t channel_id) {
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    if (it->channel_id == channel_id) return it;
  }
  return channels_.end();
}

int CFBCEncodeManagerEx::HasChannel(const std::int32_t* channel_id) {
  if (channel_id == nullptr) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  return Find(*channel_id) != channels_.end() ? 1 : 0;
}

int CFBCEncodeManagerEx::GetChannelCodec(const std::int32_t* channel_id) {
  // -1 stands for a null pointer as well as for an unknown channel.
  if (channel_id == nullptr) return -1;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = Find(*channel_id);
  return it != channels_.end() ? it->encoder->GetCodec() : -1;
}

// Returns 1 once the channel is in the list and, unless it is created paused, started. A refused
// configuration, a run of failed attempts or a failed start gives 0, and a failed start also takes
// the entry out of the list again.
int CFBCEncodeManagerEx::SetEncoderChannel(std::int32_t channel_id, const EncoderChannelCfg* cfg,
                                           EncodedFrameSink* sink, int create_paused, const char* dump_path) {
  ZEB_LOG(loglevel::kInfo) << kTag << "FBC_SetEncoderChannel start";
  if (cfg == nullptr || cfg->fps < 1) {
    ZEB_LOG(loglevel::kError) << kTag << "SetEncoderChannel channelid:" << channel_id << " refused frame rate "
                              << (cfg == nullptr ? 0 : cfg->fps);
    return 0;
  }
  bool created = false;
  // Each attempt takes and releases lock_ on its own, so other orders get through between tries,
  // and a status or grab mode set meanwhile lets a later try succeed.
  for (int attempt = 0; attempt < kCreateAttempts && !created; ++attempt) {
    ChannelEntry entry = CreateChannel(channel_id, *cfg, sink, dump_path);
    if (entry.encoder) {
      std::lock_guard<std::mutex> guard(lock_);
      channels_.push_back(std::move(entry));
      created = true;
    } else {
      ZEB_LOG(loglevel::kError) << kTag << "createchannel channelid:" << channel_id << " FAILED! retry:" << attempt;
      std::this_thread::yield();
    }
  }
  if (!created) {
    ZEB_LOG(loglevel::kError) << "SetEncoderChannel createchannel channelid:" << channel_id << " FAILED!";
    return 0;
  }
  // A channel created paused stays in the list without a start until ResumeChannel calls
  // EncodeStart.
  if (create_paused == 0) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = Find(channel_id);
    // The entry was appended under an earlier hold of the lock, so it may be deleted by now; the
    // start is then skipped and the order still returns 1.
    if (it != channels_.end() && it->encoder->EncodeStart(0) == 0) {
      ZEB_LOG(loglevel::kError) << kTag << "SetEncoderChannel Encode_Start channelid:" << channel_id << " FAILED!";
      channels_.erase(it);
      return 0;
    }
  }
  ZEB_LOG(loglevel::kInfo) << kTag << "SetEncoderChannel createchannel channelid:" << channel_id << " SUCCEED!";
  // No channel has id -1: only the session frame rate follows in single-encoder mode.
  ModifyFPS(-1, cfg->fps);
  return 1;
}

// Holds the lock for the whole preparation but does not touch the list itself on success: the
// caller appends the entry. An empty encoder in the returned entry is the failure signal.
CFBCEncodeManagerEx::ChannelEntry CFBCEncodeManagerEx::CreateChannel(std::int32_t channel_id,
                                                                     const EncoderChannelCfg& cfg,
                                                                     EncodedFrameSink* sink, const char* dump_path) {
  std::lock_guard<std::mutex> guard(lock_);
  ChannelEntry entry;
  IFBCGlobalStatus* status = status_.load();
  if (status == nullptr || status->GetGrabMode() == IFBCGlobalStatus::kGrabNone) return entry;
  entry.encoder = MakeEncoder(*status);
  if (!entry.encoder) return entry;
  entry.encoder->SetBitrateControl(cfg.bitrateCtl);
  entry.encoder->SetExtension(nullptr);
  entry.encoder->SetGlobalStatus(status);
  entry.encoder->SetExtraConfig(dump_path == nullptr ? "" : dump_path);
  // Init comes after the setters, so that control, status and dump path are in place when it runs.
  if (entry.encoder->Init(&latest_grab_, channel_id, &cfg, sink) == 0) {
    entry.encoder.reset();
    return entry;
  }
  entry.channel_id = channel_id;
  entry.cfg = cfg;
  return entry;
}

// Only mode 1 can give an encoder, and an empty factory gives none even then. Another mode removes
// an earlier channel and returns empty on each path, which SetEncoderChannel counts as a failed
// attempt.
EncoderPtr CFBCEncodeManagerEx::MakeEncoder(IFBCGlobalStatus& status) {
  if (status.GetMultiEncoderMode() == 1) {
    ZEB_LOG(loglevel::kInfo) << kTagEx << "##### Encode moudle : Desktop Dx11 Mutiple";
    return factory_ ? factory_() : EncoderPtr();
  }
  // Single-channel mode has no encoder object of its own.
  DestroyPreviousSingleChannel();
  // Counted after the removal: with channels 5 and 99, 5 goes and one is left, so the check
  // passes; with 5, 6 and 99, two are left and the message reports 2.
  if (channels_.size() > 1) {
    ZEB_LOG(loglevel::kInfo) << kTag << "CreateChannel in singleChannelMode FAILED! channlecount = "
                             << channels_.size();
    return EncoderPtr();
  }
  if (status.GetSyncMode() == 1) {
    ZEB_LOG(loglevel::kInfo) << kTagEx << "##### Encode moudle : Desktop Dx11 not support Sync us shared single!";
  }
  ZEB_LOG(loglevel::kInfo) << kTagEx << "##### Encode moudle : Desktop Dx11 Single";
  return EncoderPtr();
}

void CFBCEncodeManagerEx::DestroyPreviousSingleChannel() {
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    // Removes at most one entry, the oldest whose id is not 99. The return right after the erase
    // is needed because the loop's iterator is invalid from then on.
    if (it->channel_id != kKeptSingleChannel) {
      ZEB_LOG(loglevel::kInfo) << kTag << "CreateChannel in singleChannelMode  Channel Exist Destroy Pre Channel:"
                               << it->channel_id;
      channels_.erase(it);
      return;
    }
  }
}

// The change runs with lock_ held, so it must not call back into a locking method of this manager:
// the mutex is not recursive. An encoder's result is reduced to 0 or 1.
int CFBCEncodeManagerEx::ChangeChannel(std::int32_t channel_id, const std::function<int(IFBCEncoder&)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = Find(channel_id);
  if (it == channels_.end()) return 1;
  return change(*it->encoder) != 0 ? 1 : 0;
}

int CFBCEncodeManagerEx::SetBitrateControl(std::int32_t channel_id, int control) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = Find(channel_id);
  // An unknown channel gives 0 here, unlike the orders that go through ChangeChannel, where it
  // gives 1.
  if (it == channels_.end()) return 0;
  it->encoder->SetBitrateControl(control);
  return 1;
}

int CFBCEncodeManagerEx::ModifyBitRate(std::int32_t channel_id, int kbps, int max_kbps) {
  return ChangeChannel(channel_id, [&](IFBCEncoder& encoder) { return encoder.ModifyBitRate(kbps, max_kbps); });
}

int CFBCEncodeManagerEx::ModifyFPS(std::int32_t channel_id, int fps) {
  if (fps < 1) {
    ZEB_LOG(loglevel::kError) << kTag << "ModifyFPS channelid:" << channel_id << " refused frame rate " << fps;
    return 0;
  }
  const int result = ChangeChannel(channel_id, [&](IFBCEncoder& encoder) { return encoder.ModifyFPS(fps); });
  IFBCGlobalStatus* status = status_.load();
  // Runs after ChangeChannel has released the lock, and whatever its result: in mode 0 the session
  // rate changes even if no channel has the id.
  if (status != nullptr && status->GetMultiEncoderMode() == 0) status->SetFrameRate(fps);
  return result;
}

int CFBCEncodeManagerEx::ModifyEncSize(std::int32_t channel_id, int width, int height) {
  return ChangeChannel(channel_id, [&](IFBCEncoder& encoder) { return encoder.ModifyEncSize(width, height); });
}

int CFBCEncodeManagerEx::ModifyQP(std::int32_t channel_id, const NUX::PROTOCOLS::EncoderQP* min_qp,
                                  const NUX::PROTOCOLS::EncoderQP* max_qp) {
  return ChangeChannel(channel_id, [&](IFBCEncoder& encoder) { return encoder.ModifyQP(min_qp, max_qp); });
}

int CFBCEncodeManagerEx::DeleteChannel(std::int32_t channel_id) {
  // The channel's encoder ends outside the lock: ending it waits for a frame
  // in flight, whose delivery may wait on threads that want this lock (an
  // engine's key-frame request).
  ChannelList removed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = Find(channel_id);
    if (it == channels_.end()) return 1;
    // Splicing moves the list node itself, so no encoder is destroyed while the lock is held.
    removed.splice(removed.end(), channels_, it);
  }
  // The encoder's destructor runs here, before success is logged.
  removed.clear();
  ZEB_LOG(loglevel::kInfo) << kTag << "DeleteChannel channelid:" << channel_id << " SUCCEED!";
  return 1;
}

int CFBCEncodeManagerEx::PauseChannel(std::int32_t channel_id) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = Find(channel_id);
  if (it == channels_.end()) return 1;
  if (it->encoder->PauseEncode() == 0) {
    ZEB_LOG(loglevel::kError) << kTag << "PauseChannel channelid:" << channel_id << " FAILED!";
    return 0;
  }
  ZEB_LOG(loglevel::kInfo) << kTag << "PauseChannel channelid:" << channel_id << " SUCCEED!";
  return 1;
}

int CFBCEncodeManagerEx::ResumeChannel(std::int32_t channel_id) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = Find(channel_id);
  if (it == channels_.end()) return 1;
  // The argument 1 marks a resume; the first start in SetEncoderChannel passes 0.
  if (it->encoder->EncodeStart(1) == 0) {
    ZEB_LOG(loglevel::kError) << kTag << "ResumeChannel channelid:" << channel_id << " FAILED!";
    return 0;
  }
  ZEB_LOG(loglevel::kInfo) << kTag << "ResumeChannel channelid:" << channel_id << " SUCCEED!";
  return 1;
}

// The result tells whether the channel exists, 1 or 0, and is not the frame rate.
int CFBCEncodeManagerEx::GetChannelFps(std::int32_t channel_id) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = Find(channel_id);
  if (it == channels_.end()) return 0;
  it->encoder->GetFps();
  return 1;
}

void CFBCEncodeManagerEx::ForceIFrame(std::int32_t channel_id) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = Find(channel_id);
  if (it != channels_.end()) it->encoder->ForceIFrame();
}

// The result is 1 as soon as there is a channel; the encoders' own answers do not enter into it.
int CFBCEncodeManagerEx::IsChannelSupported() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& entry : channels_) entry.encoder->IsSupported();
  return channels_.empty() ? 0 : 1;
}

int CFBCEncodeManagerEx::NeedRebuild(const GrabInfo* grab) {
  std::lock_guard<std::mutex> guard(lock_);
  // A null grab keeps the stored one, and the encoders are then called with that again. They get
  // the manager's copy, not the caller's object.
  if (grab != nullptr) latest_grab_ = *grab;
  for (auto& entry : channels_) entry.encoder->NeedRebuild(&latest_grab_);
  return 1;
}

}  // namespace Zephorama::GAMESERVER
