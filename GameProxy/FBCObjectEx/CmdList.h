#pragma once
// Turns the core's stream-channel orders into encoder channels, and every
// encoded frame back into a message for the core.
//
// Orders are queued by any thread and applied in arrival order by a worker,
// but only once frames flow (run state 1); every order is answered through
// the owner. For each channel it creates, the list owns the channel's frame
// sink; the sink's callback wraps the encoded bytes into an
// EncodedVideoStream and hands it to the owner on the encoder's thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "GameProxy/FBCObjectEx/EncodedFrameSink.h"
#include "common/StoppableWorker.h"

namespace NUX::PROTOCOLS {
class SetVideoStreamChannel;
}

namespace Zephorama::GAMESERVER {

class IFBCGlobalStatus;
class IFBCEncodeManager;

class CmdList {
 public:
  // Channels with an index below this need an encoder preset.
  static constexpr std::uint32_t kFirstIndexWithoutPreset = 999;
  // The channel whose frames carry their parameter sets apart.
  static constexpr std::int32_t kSpsChannel = 99;

  CmdList();
  ~CmdList();

  CmdList(const CmdList&) = delete;
  CmdList& operator=(const CmdList&) = delete;

  // Both wait for a batch in progress, so that once they return the worker
  // no longer uses what they replace.
  void SetGlobalStatus(IFBCGlobalStatus* status);
  void SetEncodeManager(IFBCEncodeManager* manager);
  // Any thread: queues a copy of the order and wakes the worker.
  void PushSetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& order);

  // The sink callback: `user` is the CmdList.
  static void OnEncodedFrame(void* user, const EncodedFrameInfo& frame);

 private:
  using Order = NUX::PROTOCOLS::SetVideoStreamChannel;
  struct ApplyResult {
    bool applied = false;
    int format = 0;  // the reply's enc_format
    bool start_now = false;
  };

  void Work();
  void ProcessBatch();
  std::list<Order> TakeBatch();
  ApplyResult ApplyChannel(const Order& order);
  bool ChangeExistingChannel(const Order& order);
  ApplyResult SetChannel(const Order& order);
  int DeleteIfRequested(const Order& order);
  int PauseOrResume(std::int32_t channel_id, bool pause);
  int ChannelFormat(std::int32_t channel_id);
  void DeliverFrame(const EncodedFrameInfo& frame);
  void Stop();

  std::mutex queue_lock_;
  std::list<Order> queue_;              // guarded by queue_lock_
  std::condition_variable queue_wake_;  // waited on with queue_lock_
  bool work_pending_ = false;           // guarded by queue_lock_
  bool quit_ = false;                   // guarded by queue_lock_
  bool finished_ = false;               // guarded by queue_lock_
  // Held while a batch of orders is applied, and while the status or the
  // manager is replaced, so that no batch sees them change under it.
  std::mutex batch_lock_;

  std::mutex sink_lock_;
  std::map<std::uint32_t, std::unique_ptr<EncodedFrameSink>> sinks_;  // guarded by sink_lock_

  // Read without a lock by the encoders' frame callbacks; written under
  // batch_lock_.
  std::atomic<IFBCGlobalStatus*> status_{nullptr};
  std::atomic<IFBCEncodeManager*> manager_{nullptr};
  StoppableWorker worker_;
};

}  // namespace Zephorama::GAMESERVER
