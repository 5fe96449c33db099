/*
 * Keeps one record per channel index and turns each change to it into a request sent through
 * owner_. AddChannel opens a channel either with one direct request or, for in-process capture, by
 * announcing it to the registered processes; the other calls look the index up and do nothing when
 * it is unknown. The proxy's answer comes back separately through OnSetChannelResult. lock_ guards
 * the records and counters, and the methods ending in Locked expect the caller to hold it. Pause,
 * release and key-frame requests reach the owner with lock_ held, so the owner must not call back
 * into this object from them: the mutex is not recursive.
 */
#include "src/CVideoStreamChannelMgr.h"

#include <thread>

#include "common/LogMessage.h"
#include "common/NamedChannelTable.h"
#include "common/LogLevel.h"

namespace Zephorama::GAMESERVER {

namespace nux = NUX::PROTOCOLS;

CVideoStreamChannelMgr::CVideoStreamChannelMgr(IVideoStreamChannelOwner& owner, const Clock& clock,
                                               std::chrono::milliseconds ready_poll)
    : owner_(owner), clock_(clock), ready_poll_(ready_poll) {}

bool CVideoStreamChannelMgr::Initialize(std::uint32_t iframe_interval_ms) {
  // An interval of 10000 is still accepted; 10001 is refused and the interval already in force
  // stays.
  if (iframe_interval_ms > kMaxIFrameIntervalMs) {
    ZEB_LOG(loglevel::kError) << "[CVideoStreamChannelMgr::Initialize]IFrameRequireIntervalMs invalid: "
                             << iframe_interval_ms;
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  iframe_interval_ms_ = iframe_interval_ms;
  return true;
}

void CVideoStreamChannelMgr::AddChannel(const nux::MediaSettings& settings, std::uint32_t& slot,
                                        std::int32_t capture_mode, std::string& log_text, bool paused) {
  // The wait comes before lock_ is taken, because it can sleep for seconds and would otherwise
  // hold up every other call on the channels.
  if (capture_mode <= kInProcessCaptureModeLimit) WaitForRegisteredProcesses();
  nux::SetVideoStreamChannel request;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A channel that RemoveChannel left paused is released here, before a new index is chosen. If
    // channel 5 was deferred and was the last index handed out, 5 is released first and the new
    // channel gets 6.
    if (deferred_release_ != 0) {
      ReleaseLocked(deferred_release_);
      deferred_release_ = 0;
    }
    // A slot of 0 asks for a new channel and receives its index; when none is free it stays 0. Any
    // other value keeps its index and adds no reference.
    if (slot == 0) {
      std::uint32_t index = 0;
      if (AllocateIndex(index) == Allocation::kAllInUse) {
        ZEB_LOG(loglevel::kError) << "[CVideoStreamChannelMgr::AddChannel] every channel index is in use";
        return;
      }
      slot = index;
      channels_[index] = Channel();
      request.set_inc_ref_num(1);
    }
    Channel& channel = channels_[slot];
    channel.status = -1;
    channel.index = slot;
    channel.settings = settings;
    channel.paused = paused;
    if (paused) request.set_is_pause(true);
  }
  if (capture_mode > kInProcessCaptureModeLimit) {
    request.set_stream_idx(slot);
    *request.mutable_v_stream_cfg() = settings;
    owner_.SetVideoStreamChannel(request, 0, log_text);
    return;
  }
  AnnounceToProcesses(settings, slot, log_text);
}

// Indices run from 1 to kMaxChannelIndex; one still in use is skipped, so a
// live channel is never taken over.
CVideoStreamChannelMgr::Allocation CVideoStreamChannelMgr::AllocateIndex(std::uint32_t& index) {
  for (std::uint32_t tries = 0; tries < kMaxChannelIndex; ++tries) {
    // The search resumes after the last index handed out, so a freed index is not reused at once.
    // After 98 the counter stands at 99 and goes back to 1; if 1 is live, 2 is tried next. 98
    // tries visit each index once.
    if (next_index_ > kMaxChannelIndex) next_index_ = 1;
    const std::uint32_t candidate = next_index_++;
    if (channels_.count(candidate) == 0) {
      index = candidate;
      return Allocation::kAllocated;
    }
  }
  return Allocation::kAllInUse;
}

// Gives up after kReadyPolls sleeps, about 5 seconds at the default 50 ms, and the caller then
// goes on with whatever the table holds.
void CVideoStreamChannelMgr::WaitForRegisteredProcesses() const {
  for (int poll = 0; poll < kReadyPolls && !NamedChannelTable::Instance().IsReady(); ++poll) {
    std::this_thread::sleep_for(ready_poll_);
  }
}

void CVideoStreamChannelMgr::AnnounceToProcesses(const nux::MediaSettings& settings, std::uint32_t index,
                                                 const std::string& log_text) {
  for (const NamedChannelEntry& entry : NamedChannelTable::Instance().Entries()) {
    if (!entry.ready) continue;
    // Entries that are not ready are passed over, but a ready entry with value 0 ends the round,
    // as does the first request the owner answers with a nonzero result.
    if (entry.value == 0) break;
    nux::SetVideoStreamChannel request;
    request.set_stream_idx(index);
    *request.mutable_v_stream_cfg() = settings;
    if (owner_.SetVideoStreamChannel(request, static_cast<std::uint32_t>(entry.value), log_text) != 0) break;
  }
}

void CVideoStreamChannelMgr::RemoveChannel(std::uint32_t index, std::int32_t capture_mode, bool* deferred) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = channels_.find(index);
  if (found == channels_.end()) return;
  // In-process capture keeps its last channel paused until the next one
  // arrives, so the game's encoder is not torn down between two players.
  if (channels_.size() == 1 && capture_mode < kInProcessCaptureModeLimit) {
    PauseLocked(found->second, true);
    if (deferred != nullptr) *deferred = true;
    // The record stays in channels_ until the next AddChannel releases it, so lookups by index
    // still find it, paused.
    deferred_release_ = index;
    return;
  }
  ReleaseLocked(index);
}

void CVideoStreamChannelMgr::SetChannelPause(std::uint32_t index, bool pause) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = channels_.find(index);
  if (found == channels_.end()) return;
  PauseLocked(found->second, pause);
}

void CVideoStreamChannelMgr::PauseLocked(Channel& channel, bool pause) {
  nux::SetVideoStreamChannel request;
  request.set_stream_idx(channel.index);
  request.set_is_pause(pause);
  owner_.SetVideoStreamChannel(request, 0, std::string());
  channel.paused = pause;
}

void CVideoStreamChannelMgr::ReleaseLocked(std::uint32_t index) {
  nux::SetVideoStreamChannel request;
  request.set_stream_idx(index);
  request.set_dec_ref_num(1);
  owner_.SetVideoStreamChannel(request, 0, std::string());
  channels_.erase(index);
}

void CVideoStreamChannelMgr::RequireIFrame(std::uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = channels_.find(index);
  if (found == channels_.end()) return;
  const std::int64_t now = NowMs();
  // With an interval of 1000 and a last request at 5000, one at 6000 is dropped and one at 6001
  // goes through. If the clock steps back, the negative difference becomes a huge unsigned number
  // and the request is forwarded.
  const auto since_last = static_cast<std::uint64_t>(now - found->second.last_iframe_ms);
  if (since_last <= iframe_interval_ms_) return;
  owner_.RequireIFrame(index);
  found->second.last_iframe_ms = now;
}

bool CVideoStreamChannelMgr::IsStreaming(std::uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = channels_.find(index);
  return found != channels_.end() && !found->second.paused;
}

void CVideoStreamChannelMgr::OnSetChannelResult(const nux::SetVideoStreamChannel_R& result, bool* paused) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = channels_.find(result.stream_idx());
  if (found == channels_.end()) return;
  // Only RETURN_CODE_FAILED counts as a failure; any other code sets the status to 0.
  found->second.status = result.return_code() == nux::SetVideoStreamChannel_R::RETURN_CODE_FAILED ? -1 : 0;
  if (paused != nullptr) *paused = found->second.paused;
}

bool CVideoStreamChannelMgr::GetVideoStreamChannels(std::uint32_t iga_cc,
                                                    nux::GetVideoStreamChannels_R* reply) {
  // Only a null reply gives false. When no ready process matches iga_cc, the reply gains no
  // channels and the result is still true.
  if (reply == nullptr) return false;
  std::lock_guard<std::mutex> guard(lock_);
  for (const NamedChannelEntry& entry : NamedChannelTable::Instance().Entries()) {
    if (!entry.ready || static_cast<std::uint32_t>(entry.value) != iga_cc) continue;
    for (const auto& [index, channel] : channels_) {
      nux::SetVideoStreamChannel* listed = reply->add_setvideostreamchannel();
      *listed->mutable_v_stream_cfg() = channel.settings;
      listed->set_is_pause(channel.paused);
      listed->set_stream_idx(index);
      listed->set_inc_ref_num(1);
    }
  }
  return true;
}

std::optional<CVideoStreamChannelMgr::Channel> CVideoStreamChannelMgr::FindChannel(std::uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = channels_.find(index);
  if (found == channels_.end()) return std::nullopt;
  return found->second;
}

std::int64_t CVideoStreamChannelMgr::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

}  // namespace Zephorama::GAMESERVER
