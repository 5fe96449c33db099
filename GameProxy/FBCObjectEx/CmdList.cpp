/*
 * Applies queued video channel orders to the encode manager on one worker thread and passes
 * encoded frames on to the media owner. The worker waits for the running state, takes the whole
 * queue as a batch and reports a reply for each order if there is an owner. Frames come back
 * through OnEncodedFrame, which copies them out of the sink of their stream index. queue_lock_
 * guards the queue and its flags, batch_lock_ holds the status and manager pointers steady during
 * a batch, and sink_lock_ guards the sinks.
 */
#include "GameProxy/FBCObjectEx/CmdList.h"

#include <chrono>
#include <string>

#include "GSINNER.pb.h"
#include "GameProxy/FBCObjectEx/ChannelSettings.h"
#include "GameProxy/FBCObjectEx/EncoderChannelCfg.h"
#include "GameProxy/FBCObjectEx/IFBCEncodeManager.h"
#include "GameProxy/FBCObjectEx/IFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/IFBCMediaOwner.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr auto kRunStateRetry = std::chrono::milliseconds(10);
constexpr auto kStopWait = std::chrono::milliseconds(5000);
constexpr int kRunning = 1;

using Reply = NUX::PROTOCOLS::SetVideoStreamChannel_R;

std::uint64_t MonotonicTicksNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

CmdList::CmdList() {
  // The worker may run before a status or manager is set; Work treats a null status like one that
  // is not running yet.
  worker_.Start([this](const StopToken&) { Work(); });
}

CmdList::~CmdList() { Stop(); }

void CmdList::SetGlobalStatus(IFBCGlobalStatus* status) {
  // Waits for a running batch to end, so no batch sees the status change midway. Calling this from
  // within ReportChannelReply would deadlock, because the batch holds the lock during that call.
  std::lock_guard<std::mutex> guard(batch_lock_);
  status_.store(status);
}

void CmdList::SetEncodeManager(IFBCEncodeManager* manager) {
  // ChangeExistingChannel and SetChannel use the manager without a null test; this lock ensures
  // they load the same pointer that ApplyChannel has tested.
  std::lock_guard<std::mutex> guard(batch_lock_);
  manager_.store(manager);
}

void CmdList::Stop() {
  std::unique_lock<std::mutex> guard(queue_lock_);
  // Set under the lock, so the worker cannot miss it between testing its condition and going to
  // sleep.
  quit_ = true;
  queue_wake_.notify_all();
  // The time limit only decides when the warning is written; the worker is waited for in either
  // case.
  if (worker_.Started() && !queue_wake_.wait_for(guard, kStopWait, [this] { return finished_; })) {
    ZEB_LOG(loglevel::kWarning) << "[CmdList::Stop] the worker did not end within " << kStopWait.count()
                                << " ms; waiting for it";
  }
  // The worker needs queue_lock_ to finish, so the lock must be free before the join.
  guard.unlock();
  worker_.Stop();
  std::lock_guard<std::mutex> queue_guard(queue_lock_);
  // Orders still queued at this point are dropped without a reply.
  queue_.clear();
}

void CmdList::PushSetVideoStreamChannel(const Order& order) {
  std::lock_guard<std::mutex> guard(queue_lock_);
  queue_.push_back(order);
  work_pending_ = true;
  queue_wake_.notify_all();
}

void CmdList::Work() {
  std::unique_lock<std::mutex> guard(queue_lock_);
  for (;;) {
    queue_wake_.wait(guard, [this] { return quit_ || work_pending_; });
    if (quit_) break;
    // Cleared before the batch is taken, so an order pushed while the batch runs sets it again and
    // gets its own round.
    work_pending_ = false;
    IFBCGlobalStatus* status = status_.load();
    if (status != nullptr && status->GetRunState() == kRunning) {
      // TakeBatch locks queue_lock_ itself, and callers can go on pushing orders while the encoder
      // calls run.
      guard.unlock();
      ProcessBatch();
      guard.lock();
      continue;
    }
    // Orders wait until the grabber has delivered its first picture.
    if (queue_wake_.wait_for(guard, kRunStateRetry, [this] { return quit_; })) break;
    // The orders are still queued, so the flag is raised again to make the next round test the run
    // state once more.
    work_pending_ = true;
  }
  finished_ = true;
  queue_wake_.notify_all();
}

std::list<CmdList::Order> CmdList::TakeBatch() {
  std::lock_guard<std::mutex> guard(queue_lock_);
  std::list<Order> batch;
  // Swapping empties the queue without copying orders, so the lock is held only briefly.
  batch.swap(queue_);
  return batch;
}

void CmdList::ProcessBatch() {
  // Taken before queue_lock_, which TakeBatch locks inside; taking the two in the opposite order
  // elsewhere could deadlock.
  std::lock_guard<std::mutex> batch_guard(batch_lock_);
  const std::list<Order> batch = TakeBatch();
  if (batch.empty()) return;
  IFBCGlobalStatus* status = status_.load();
  IFBCMediaOwner* owner = status != nullptr ? status->GetOwner() : nullptr;
  for (const Order& order : batch) {
    Reply reply;
    reply.set_stream_idx(order.stream_idx());
    // The reply starts out as failed, so only the path that succeeds has to change it. Stream
    // index 0 is never applied and keeps this code.
    reply.set_return_code(Reply::RETURN_CODE_FAILED);
    bool start_now = false;
    if (order.stream_idx() != 0) {
      const ApplyResult result = ApplyChannel(order);
      if (!result.applied) {
        reply.set_enc_format(static_cast<Q9::PROTOCOLS::StreamEncFormat>(result.format));
      } else if (DeleteIfRequested(order) != 0) {
        reply.set_return_code(Reply::RETURN_CODE_SUCCEEDED);
        reply.set_enc_format(static_cast<Q9::PROTOCOLS::StreamEncFormat>(result.format));
        start_now = result.start_now;
      }
    }
    if (owner != nullptr) owner->ReportChannelReply(reply);
    // A new channel starts encoding only after its reply has gone out.
    if (start_now) PauseOrResume(static_cast<std::int32_t>(order.stream_idx()), false);
  }
}

int CmdList::ChannelFormat(std::int32_t channel_id) {
  IFBCEncodeManager* manager = manager_.load();
  if (manager == nullptr) return Q9::PROTOCOLS::STREAM_ENC_FORMAT_NONE;
  switch (manager->GetChannelCodec(&channel_id)) {
    case kCodecH264:
      return Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264;
    case kCodecHevc:
      return Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265;
    default:
      return Q9::PROTOCOLS::STREAM_ENC_FORMAT_NONE;
  }
}

CmdList::ApplyResult CmdList::ApplyChannel(const Order& order) {
  ApplyResult result;
  IFBCEncodeManager* manager = manager_.load();
  if (manager == nullptr) return result;
  const auto id = static_cast<std::int32_t>(order.stream_idx());
  const bool exists = manager->HasChannel(&id) == 1;
  if (!order.has_v_stream_cfg()) {
    // Without settings the order can only pause, resume or delete. For a channel that does not
    // exist it still counts as applied, so deleting an absent channel is answered with success.
    result.applied = true;
    if (exists) {
      if (order.has_is_pause()) result.applied = PauseOrResume(id, order.is_pause()) != 0;
      result.format = ChannelFormat(id);
    }
    return result;
  }
  if (!exists) {
    result = SetChannel(order);
    if (result.applied) result.format = ChannelFormat(id);
    return result;
  }
  result.applied = ChangeExistingChannel(order);
  result.format = ChannelFormat(id);
  return result;
}

bool CmdList::ChangeExistingChannel(const Order& order) {
  IFBCEncodeManager* manager = manager_.load();
  const auto id = static_cast<std::int32_t>(order.stream_idx());
  const NUX::PROTOCOLS::MediaSettings& s = order.v_stream_cfg();
  // Tested before anything is modified, so a bad frame rate leaves the channel as it was. The
  // signed cast also refuses huge values: 4294967295 becomes -1.
  if (s.has_video_fps() && static_cast<std::int32_t>(s.video_fps()) < 1) {
    ZEB_LOG(loglevel::kError) << "CmdList::ApplyChannel: video_fps = " << s.video_fps() << " Not support!";
    return false;
  }
  // Each setting is tried even after another has failed, and nothing is rolled back. If the bit
  // rate is accepted and the frame rate refused, the result is false but the new bit rate stays.
  bool applied = true;
  if (s.has_video_bit_rate() && s.has_video_max_bit_rate()) {
    applied &= manager->ModifyBitRate(id, static_cast<int>(s.video_bit_rate()),
                                      static_cast<int>(s.video_max_bit_rate())) != 0;
  }
  if (s.has_video_fps()) applied &= manager->ModifyFPS(id, static_cast<int>(s.video_fps())) != 0;
  // Width and height count only as a pair; one without the other is ignored. The bit rates and the
  // QP limits work the same way.
  if (s.has_image_width() && s.has_image_height()) {
    applied &= manager->ModifyEncSize(id, static_cast<int>(s.image_width()), static_cast<int>(s.image_height())) != 0;
  }
  if (s.has_bitrate_ctl()) applied &= manager->SetBitrateControl(id, s.bitrate_ctl()) != 0;
  if (s.has_minqp() && s.has_maxqp()) applied &= manager->ModifyQP(id, &s.minqp(), &s.maxqp()) != 0;
  if (order.has_is_pause()) applied &= PauseOrResume(id, order.is_pause()) != 0;
  return applied;
}

CmdList::ApplyResult CmdList::SetChannel(const Order& order) {
  ApplyResult result;
  const NUX::PROTOCOLS::MediaSettings& s = order.v_stream_cfg();
  // Each check here returns an unapplied result before a sink or channel is made, so a refused
  // order leaves nothing behind.
  if (!s.has_video_fps()) {
    ZEB_LOG(loglevel::kError) << "CmdList::SetChannel: video_fps not set!";
    return result;
  }
  if (static_cast<std::int32_t>(s.video_fps()) < 1) {
    ZEB_LOG(loglevel::kError) << "CmdList::SetChannel: video_fps = " << s.video_fps() << " Not support!";
    return result;
  }
  if (!s.has_enc_format()) {
    ZEB_LOG(loglevel::kError) << "CmdList::SetChannel: stream_enc_format not set!";
    return result;
  }
  if (s.enc_format() == Q9::PROTOCOLS::STREAM_ENC_FORMAT_NONE) {
    ZEB_LOG(loglevel::kError) << "CmdList::SetChannel: stream_enc_format = " << static_cast<int>(s.enc_format())
                              << " Not support!";
    return result;
  }
  if (!s.has_bitrate_ctl()) {
    ZEB_LOG(loglevel::kError) << "CmdList::SetChannel: bitrate_ctl not set!";
    return result;
  }
  // Stream indices from kFirstIndexWithoutPreset upwards may leave the preset out.
  if (!s.has_enc_preset() && order.stream_idx() < kFirstIndexWithoutPreset) {
    ZEB_LOG(loglevel::kError) << "CmdList::SetChannel: enc_preset not set!";
    return result;
  }
  auto sink = std::make_unique<EncodedFrameSink>();
  sink->user = this;
  sink->buffer.resize(EncodedFrameSink::kCapacity);
  sink->callback = &CmdList::OnEncodedFrame;
  // Taken before the move below. The pointer stays valid because the map takes over ownership
  // without moving the sink itself.
  EncodedFrameSink* handed_sink = sink.get();
  const EncoderChannelCfg cfg = EncoderChannelCfgFromSettings(s);
  {
    // A sink left by an earlier failed attempt for this index is replaced.
    std::lock_guard<std::mutex> guard(sink_lock_);
    sinks_[order.stream_idx()] = std::move(sink);
  }
  // Starting is the default: only an order that explicitly asks for a pause leaves the new channel
  // unstarted. ProcessBatch acts on this only if the channel was applied.
  result.start_now = !(order.has_is_pause() && order.is_pause());
  IFBCGlobalStatus* status = status_.load();
  IFBCMediaOwner* owner = status != nullptr ? status->GetOwner() : nullptr;
  const std::string dump_path = owner != nullptr ? owner->ElementaryStreamPath() : std::string();
  result.applied = manager_.load()->SetEncoderChannel(static_cast<std::int32_t>(order.stream_idx()), &cfg,
                                                      handed_sink, 1, dump_path.c_str()) == 1;
  return result;
}

int CmdList::DeleteIfRequested(const Order& order) {
  IFBCEncodeManager* manager = manager_.load();
  const auto id = static_cast<std::int32_t>(order.stream_idx());
  // Only the presence of dec_ref_num matters; its value is not read. Having nothing to delete
  // returns 1, the same as a successful deletion.
  if (!order.has_dec_ref_num() || manager == nullptr || manager->HasChannel(&id) != 1) return 1;
  const int deleted = manager->DeleteChannel(id);
  // The sink goes only after the channel is gone. If deletion fails, the encoder may still write
  // to the buffer, so the sink is kept.
  if (deleted == 1) {
    std::lock_guard<std::mutex> guard(sink_lock_);
    sinks_.erase(order.stream_idx());
  }
  return deleted;
}

int CmdList::PauseOrResume(std::int32_t channel_id, bool pause) {
  IFBCEncodeManager* manager = manager_.load();
  if (manager == nullptr) return 0;
  if (pause) {
    ZEB_LOG(loglevel::kInfo) << "CmdList:: pause encoder";
    return manager->PauseChannel(channel_id);
  }
  return manager->ResumeChannel(channel_id);
}

void CmdList::OnEncodedFrame(void* user, const EncodedFrameInfo& frame) {
  // user is the CmdList that SetChannel stored in the sink. Negative ids are turned away before
  // they are cast to the unsigned map key.
  if (user == nullptr || frame.channel_id < 0) return;
  static_cast<CmdList*>(user)->DeliverFrame(frame);
}

void CmdList::DeliverFrame(const EncodedFrameInfo& frame) {
  NUX::PROTOCOLS::EncodedVideoStream message;
  {
    // Held while the frame is copied into the message, so the worker cannot erase or replace the
    // sink meanwhile. The owner is called after its release.
    std::lock_guard<std::mutex> guard(sink_lock_);
    const auto it = sinks_.find(static_cast<std::uint32_t>(frame.channel_id));
    // A frame that arrives after its channel's sink was erased is dropped.
    if (it == sinks_.end()) return;
    EncodedFrameSink& sink = *it->second;
    // A size beyond the buffer cannot describe a frame the encoder wrote.
    if (frame.size > sink.buffer.size()) return;
    message.set_stream_index(static_cast<std::uint32_t>(frame.channel_id));
    message.set_stream_enc_type(NUX::PROTOCOLS::STREAM_TYPE_HARDWARE);
    // The counter belongs to the sink, so numbering starts over when a channel is created again.
    message.set_frame_index(sink.frame_counter++);
    message.set_frame_data(reinterpret_cast<const char*>(sink.buffer.data()), frame.size);
    message.set_width(frame.width);
    message.set_height(frame.height);
    message.set_video_pts(frame.pts_ms);
    if (frame.channel_id == kSpsChannel && frame.sps_length > 0) {
      // The SPS is read from the front of the frame and cut to the frame's size: a length of 40 in
      // a frame of 25 bytes copies 25.
      const std::uint32_t sps = frame.sps_length < frame.size ? frame.sps_length : frame.size;
      message.set_sps_data(reinterpret_cast<const char*>(sink.buffer.data()), sps);
    }
  }
  // Steady clock nanoseconds have no fixed link to the time of day; only differences between them
  // carry meaning.
  message.set_timestamp_by_performance_counter(static_cast<std::int64_t>(MonotonicTicksNs()));
  message.set_is_key_frame(frame.frame_type == kFrameTypeKey);
  message.set_frame_type(static_cast<std::uint32_t>(frame.frame_type));
  // Reads the atomic pointer without batch_lock_, so frames keep flowing while a batch is being
  // processed.
  IFBCGlobalStatus* status = status_.load();
  IFBCMediaOwner* owner = status != nullptr ? status->GetOwner() : nullptr;
  if (owner != nullptr) owner->ReportEncodedVideo(message);
}

}  // namespace Zephorama::GAMESERVER
