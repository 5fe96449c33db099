/*
 * Receives the engine's events and passes each on to the matching handler, if one is bound. An
 * event takes a copy of the whole handler set under the lock, converts its arguments to the
 * handler's form and makes the call with the lock released. Null records are dropped and null
 * texts become empty strings, so handlers need no such checks.
 */
#include "ClientBusinessHandler/RtcEventCallBack.h"

#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {

// Calling an empty std::function would throw into the engine's thread, hence the test.
template <class Handler, class... Args>
void Call(const Handler& handler, Args&&... args) {
  if (handler) handler(std::forward<Args>(args)...);
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// An event that has already taken its copy may still call the old handlers after this returns.
void RtcEventCallBack::SetHandlers(const RtcEventHandlers& handlers) {
  std::lock_guard<std::mutex> guard(lock_);
  handlers_ = handlers;
}

// Returns a copy so that no lock is held while a handler runs; a handler may therefore call
// SetHandlers itself.
RtcEventHandlers RtcEventCallBack::Handlers() {
  std::lock_guard<std::mutex> guard(lock_);
  return handlers_;
}

std::int32_t RtcEventCallBack::MapCodec(std::int32_t engine_codec) {
  if (engine_codec == jq::kCodecH264) {
    ZEB_LOG(loglevel::kInfo) << "rtc:inner use h264 encoder";
    return jq::kCodecH264;
  }
  if (engine_codec == jq::kCodecH265) {
    ZEB_LOG(loglevel::kInfo) << "rtc:inner use h265 encoder";
    return jq::kCodecH265;
  }
  return jq::kCodecH264;
}

void RtcEventCallBack::OnConnectionStateChange(std::int32_t state) {
  switch (state) {
    case jq::kConnectionConnected:
      Call(Handlers().connected);
      break;
    case jq::kConnectionDisconnected:
      Call(Handlers().disconnected);
      break;
    // Failure and closing are only logged; no handler hears of them here.
    case jq::kConnectionFailed:
      ZEB_LOG(loglevel::kError) << "peer connection failed";
      break;
    case jq::kConnectionClosed:
      ZEB_LOG(loglevel::kInfo) << "peer connection closed";
      break;
    default:
      break;
  }
}

void RtcEventCallBack::OnSelectEncoder(std::int32_t codec) { Call(Handlers().select_encoder, MapCodec(codec)); }
void RtcEventCallBack::OnDecoderType(std::int32_t codec) { Call(Handlers().decoder_type, MapCodec(codec)); }
void RtcEventCallBack::OnSetBitrate(std::int32_t kbps) { Call(Handlers().set_bitrate, kbps); }
void RtcEventCallBack::OnRequireIdr() { Call(Handlers().require_idr); }

void RtcEventCallBack::OnMediaFrame(const jq::MediaFrame* frame) {
  if (frame == nullptr) return;
  ReceivedMediaFrame copy;
  copy.codec = frame->codec;
  copy.key_frame = frame->frame_type == jq::kFrameKey;
  if (frame->data != nullptr) copy.bytes.assign(reinterpret_cast<const char*>(frame->data), frame->size);
  // Split through an unsigned value so the shift brings in no sign bits: 4294967298 gives low 2
  // and high 1.
  const auto stamp = static_cast<std::uint64_t>(frame->timestamp);
  copy.timestamp_low = static_cast<std::uint32_t>(stamp);
  copy.timestamp_high = static_cast<std::uint32_t>(stamp >> 32);
  copy.width = frame->width;
  copy.height = frame->height;
  Call(Handlers().media_frame, copy);
}

void RtcEventCallBack::OnEvent8() { Call(Handlers().other_event, std::string()); }

void RtcEventCallBack::OnDataChannelStateChange(std::int32_t state) {
  if (state == jq::kDataChannelOpen) Call(Handlers().data_channel_open);
  if (state == jq::kDataChannelClosed) Call(Handlers().data_channel_close);
}

void RtcEventCallBack::OnDataChannelMessage(const jq::DataChannelMessage* message) {
  if (message == nullptr) return;
  // The bytes are passed on without a copy, unlike those of a media frame, so a handler that keeps
  // them must copy them during the call.
  Call(Handlers().data_channel_message, message->data, message->size, message->binary);
}

void RtcEventCallBack::OnRtcState(const char* json) { Call(Handlers().state_text, Text(json)); }
void RtcEventCallBack::OnError(std::int32_t code, const char* text) { Call(Handlers().error, code, Text(text)); }

}  // namespace Zephorama::GAMESERVER
