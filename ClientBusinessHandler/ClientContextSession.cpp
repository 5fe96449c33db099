// A context's part of the session road: the start order and its reply to
// the indexer, the streaming configuration and start, the seat, the encoder
// selection, the user's identity, and the player's web reports.
#include <chrono>
#include <thread>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/ClientContext.h"
#include "ClientBusinessHandler/EncoderChangeCheck.h"
#include "ClientBusinessHandler/PlayerReports.h"
#include "common/LogLevel.h"
#include "ClientBusinessHandler/SessionTables.h"
#include "IGA_IGP.pb.h"
#include "common/LogMessage.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol_id_def.pb.h"
#include "sdk_zeb.pb.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace nux = NUX::PROTOCOLS;
namespace q9 = Q9::PROTOCOLS;
using StreamingReply = nux::GSMStartStreaming_R;

// The start reply travels to the indexer under the player link's side with
// the indexer session's start ids, the form the indexer reads it in.
constexpr transLayerId kStartReplyIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_ZEB_IDX_MA_SESSION,
                                      nux::ENUM_MSG_ZEB_IDX_MA_SESSION_MI_START_APPSTREAM};
constexpr transLayerId kSetUserReplyIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_GS_CLIENT_MA_GAME,
                                        nux::ENUM_MSG_GS_CLIENT_MA_GAME_MI_SET_USER};
constexpr transLayerId kBusinessResultIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_GS_CLIENT_MA_GAME,
                                          nux::ENUM_MSG_GS_CLIENT_MA_GAME_MI_DO_BUSINESS};

// The first variant encoded in the format `format` is encoded in (a VP8
// variant serves an H.264 stream).
const nux::VideoEncodeVariably* FirstVariantOf(const nux::StreamingEncode& encode, std::int32_t format) {
  // Both sides go through EncodedFormat, so formats that share an encoder count as equal, and the
  // list's order decides between several matches. The returned pointer reaches into `encode`, so
  // the caller must keep that message alive and its variant list unchanged while using it; null
  // means no variant fits.
  for (const auto& variant : encode.video_encode_variably()) {
    if (EncodedFormat(variant.enc_format()) == EncodedFormat(format)) return &variant;
  }
  return nullptr;
}

// Whole seconds since the clock's epoch; the cast drops the fraction, so 1999 ms gives 1.
std::int64_t WallSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

// The order is stored before it is handed to the owner, because OnStartGameResult reads it back
// through GameOrder() when the reply arrives.
void ClientContext::DoStartGame(const nux::GSMStartGame& order) {
  {
    std::lock_guard<std::recursive_mutex> guard(state_lock_);
    game_ = order;
  }
  // The session's own id: its online-duration reports carry it and its
  // websocket frames find this context by it.
  if (session_id_ == 0) session_id_ = static_cast<std::int32_t>(owner_.CoreSessionId());
  // The callback holds a weak pointer, so a pending start does not keep this context alive, and a
  // reply that comes after the context is gone is dropped.
  std::weak_ptr<ClientContext> weak = weak_from_this();
  owner_.DoStartGame(order, [weak](q9::StartAppStream_R reply) {
    if (auto self = weak.lock()) self->OnStartGameResult(std::move(reply));
  });
}

// Hands out a copy made under the lock, so callers can read the order at length without holding
// state_lock_.
nux::GSMStartGame ClientContext::GameOrder() {
  std::lock_guard<std::recursive_mutex> guard(state_lock_);
  return game_;
}

// Runs for failed starts too: the context is settled and the indexer gets its reply in both cases.
// Only a successful start goes on to the streaming configuration, and a failure there is written
// back into the same reply before it is sent.
void ClientContext::OnStartGameResult(q9::StartAppStream_R reply) {
  const nux::GSMStartGame game = GameOrder();
  // The account and game are known before the first settle, so that the
  // order's player is seated under its own account and takes the host's
  // role and input slot.
  EditOnline([&game, &reply](nux::ClientOnline& online) {
    online.set_cid(game.cid());
    online.set_game_id(game.game_id());
    // A failed start keeps only the account and the game id in the record; the mode and the user
    // id are taken over on success only.
    if (reply.error_code() != 0) return;
    // The two game-mode enums share their numbers.
    if (nux::GameMode_IsValid(game.game_mode())) online.set_game_mode(static_cast<nux::GameMode>(game.game_mode()));
    if (game.has_user_id()) online.set_user_id(game.user_id());
  });
  // The owner's copy of this record is what ReportOnlineDuration later compares accounts with to
  // tell the game's owner.
  if (reply.error_code() == 0) owner_.SetOnlineInfo(Online());
  owner_.FirstSettle(shared_from_this());
  if (reply.error_code() == 0) {
    TouchActivity();
    if (game.has_streaming_encode()) {
      nux::GSMStartStreaming request;
      FillStreamingRequest(game, request);
      // DoStreamingConfig calls the completion before it returns, on every path. That is why the
      // lambda may capture the locals by reference, and why the error code it sets is already
      // visible to the token check below. If the call were ever deferred, these captures would
      // dangle.
      DoStreamingConfig(request, [this, &reply, &game](const StreamingReply& result) {
        if (result.error_code() != 0) {
          reply.set_error_code(kStartEncoderParameterError);
          reply.set_err_msg(kStartEncoderParameterText);
          // The players' port the order took goes with the session it failed.
          owner_.StopWebsocketServer();
          return;
        }
        // The servers are started only once the configuration was accepted.
        owner_.StartWebrtcServer(game);
        owner_.StartWebsocketServer(game);
      });
    } else {
      // An order without streaming_encode has nothing to configure from, so it fails with the same
      // code as a refused configuration, and neither server is started here.
      reply.set_error_code(kStartEncoderParameterError);
      reply.set_err_msg(kStartEncoderParameterText);
    }
  }
  // The code is tested again because the streaming step may have turned a good start into a failed
  // one; such a reply carries no play token.
  if (reply.error_code() == 0) reply.set_play_token(owner_.PlayTokenRefresh());
  ZEB_LOG(loglevel::kInfo) << "[StartGame] send msg to indexer: " << LogSafeText(reply);
  SendMessageToIndexer(kStartReplyIds, reply);
}

void ClientContext::SendMessageToIndexer(const transLayerId& ids, const google::protobuf::Message& message) {
  // A closed context drops the message silently; the caller gets no sign of it.
  if (IsClosed()) return;
  std::string frame;
  ProtoPacker::Instance().Pack(ids, &message, frame);
  owner_.SendToIndexer(frame);
}

// Leaves media_settings unset on purpose of the flow: DoStreamingConfig builds them itself from
// the encode variants copied here.
void ClientContext::FillStreamingRequest(const nux::GSMStartGame& order, nux::GSMStartStreaming& request) {
  *request.mutable_streaming_encode() = order.streaming_encode();
  request.set_cid(order.cid());
  request.set_game_id(order.game_id());
  request.set_op_token(order.op_token());
  request.set_user_id(order.user_id());
  request.set_client_mode(order.client_mode());
  request.set_client_type(order.client_type());
  *request.mutable_game_resolution() = order.game_resolution();
  // Copied only when present, so that has_remote_config() on the request still tells whether the
  // order named one.
  if (order.has_remote_config()) request.set_remote_config(order.remote_config());
}

// Has two roads. A context that is already online gets its running encoder changed in place and
// its stored request stays as it was. Any other context has media settings merged from the first
// variant, is checked and seated, and has the request stored for a later SelectEncoder. No channel
// is opened here.
void ClientContext::DoStreamingConfig(const nux::GSMStartStreaming& request,
                                      const std::function<void(const StreamingReply&)>& completion) {
  if (request.has_user_id()) {
    EditOnline([&request](nux::ClientOnline& online) { online.set_user_id(request.user_id()); });
    owner_.SetOnlineUserId(request.user_id());
  }
  StreamingReply reply;
  if (state_ == kStateOnline) {
    const auto current = StartStreamingRequest().media_settings().enc_format();
    // Looks for the variant in the format the stored request uses, since this road changes sizes,
    // rates and fps but not the format. Without such a variant the request is answered with
    // ENCODE_FORMAT_NOT_EXIST.
    const auto* variant = FirstVariantOf(request.streaming_encode(), current);
    if (variant != nullptr) {
      q9::ModifyVideoEnc change;
      change.set_image_width(variant->image_width());
      change.set_image_height(variant->image_height());
      change.set_video_bit_rate(variant->video_bit_rate());
      change.set_video_max_bit_rate(variant->video_max_bit_rate());
      change.set_video_min_bit_rate(variant->video_min_bit_rate());
      change.set_video_fps(variant->video_fps());
      // The sid is the account in decimal, so a cid of 1001 becomes "1001".
      change.set_sid(std::to_string(request.cid()));
      if (ModifyVideoEnc(change)) {
        reply.set_error_code(StreamingReply::NO_ERR);
        reply.set_error_msg("OK.");
      } else {
        reply.set_error_code(StreamingReply::MEDIA_SETTING_INVALID);
        reply.set_error_msg("media settings invalid.");
      }
    } else {
      reply.set_error_code(StreamingReply::ENCODE_FORMAT_NOT_EXIST);
      reply.set_error_msg("NotFound Expected Encode at 2nd start streaming");
    }
  } else {
    nux::GSMStartStreaming stored = request;
    // Media settings sent along by the caller are discarded; the ones used below come only from
    // the encode lists.
    stored.clear_media_settings();
    const auto& encode = stored.streaming_encode();
    // The size is tested first because the merge reads element 0, which must exist.
    if (stored.has_streaming_encode() && encode.video_encode_variably_size() > 0) {
      ZEB_LOG(loglevel::kInfo) << "combine streaming parameters";
      MergeMediaSettings(*stored.mutable_media_settings(), encode.video_encode_variably(0),
                         encode.video_encode_stably(), encode.audio_encode());
      if (owner_.CheckStartStreaming(stored, reply, settled_)) {
        const bool online = PrepareOnline(stored, reply);
        ZEB_LOG(loglevel::kInfo) << "User online: " << (online ? 1 : 0);
        reply.set_error_code(StreamingReply::NO_ERR);
        reply.set_error_msg("OK.");
      } else {
        ZEB_LOG(loglevel::kError) << "StartStreaming (" << stored.cid() << ")" << reply.error_msg();
      }
    } else {
      reply.set_error_code(StreamingReply::ENCODE_FORMAT_NOT_EXIST);
      reply.set_error_msg("streaming_encode parameter invalid!");
    }
    // The format stays unset in the stored request until SelectEncoder merges the chosen variant,
    // so the first variant merged above does not count as the player's choice. The has-check
    // matters because mutable_media_settings() would create an empty message where there was none.
    if (stored.has_media_settings()) stored.mutable_media_settings()->clear_enc_format();
    std::lock_guard<std::recursive_mutex> guard(state_lock_);
    start_streaming_ = stored;
  }
  // An empty std::function throws when called, so callers without interest in the result may pass
  // one.
  if (completion) {
    ZEB_LOG(loglevel::kInfo) << "[StartGame] DoStreamingConfig result " << LogSafeText(reply);
    completion(reply);
  }
}

// Fills in the player's online record first and then asks for a seat, so that SettleOnlineCC finds
// the role and client data in place. False means that no seat was given.
bool ClientContext::PrepareOnline(const nux::GSMStartStreaming& request, StreamingReply& reply) {
  EditOnline([&request](nux::ClientOnline& online) {
    if (request.has_user_id()) online.set_user_id(request.user_id());
    // An account already in the record means OnStartGameResult put the order's player there, who
    // becomes the host. A record without one takes the account and game from the request and
    // becomes a guest.
    if (!online.has_cid()) {
      online.set_cid(request.cid());
      online.set_game_id(request.game_id());
      online.set_player_role(nux::GUEST);
    } else {
      online.set_player_role(nux::HOST);
    }
    // Picture, sound and cursor all begin paused.
    auto* avc = online.mutable_avc_switch();
    avc->set_video_switch(nux::AVCSwitch::PAUSE);
    avc->set_audio_switch(nux::AVCSwitch::PAUSE);
    avc->set_cursor_switch(nux::AVCSwitch::PAUSE);
    online.set_client_type(request.client_type());
    online.set_client_mode(request.client_mode());
  });
  nux::ClientOnline_R result;
  if (!owner_.Contexts().SettleOnlineCC(shared_from_this(), result)) {
    reply.set_error_code(StreamingReply::NO_MORE_SEAT);
    reply.set_error_msg("prepare failed! no more seat !!!");
    return false;
  }
  // An ONLINE_INFO answer leaves settled_ as it was and still counts as success; other codes mark
  // the context as settled.
  if (result.error_code() != nux::ClientOnline_R::ONLINE_INFO) settled_ = true;
  return true;
}

// Checks the request, tries to keep a running channel, and only then replaces it. The order
// matters: a request that is out of bounds or refused must end before RemoveVideoChannel, or the
// player would lose a working stream for nothing.
void ClientContext::StartStreaming(const nux::GSMStartStreaming& request) {
  StreamingReply reply;
  nux::GSMStartStreaming started = request;
  // Channel number 0 stands for no channel.
  const bool running = video_channel_ != 0;
  // For a running channel a request changes what it names; what it leaves
  // out keeps the running stream's values.
  if (running && started.has_media_settings()) {
    // MergeFrom overwrites only the fields that are set in the request. One that leaves out
    // enc_format, for example, keeps the running format.
    nux::MediaSettings merged = RunningMediaSettings();
    merged.MergeFrom(started.media_settings());
    *started.mutable_media_settings() = std::move(merged);
  }
  // The bounds come first because KeepsRunningChannel may already apply the change. Its true
  // result means the request is finished, whether it was refused or carried out in place.
  if (!StreamingWithinBounds(started, reply) || (running && KeepsRunningChannel(started, reply))) {
    ZEB_LOG(loglevel::kWarning) << "[ClientContext::StartStreaming] the streaming reply is not sent to the peer: "
                                << LogSafeText(reply);
    return;
  }
  // The new channel takes over the replaced one's state: a streaming one
  // goes on streaming, a paused one stays paused.
  const bool keeps_streaming = running && owner_.IsVideoChannelStreaming(video_channel_);
  if (running) RemoveVideoChannel();
  // The seat carries values both ways: the owner reads the context's state from it and may change
  // the input index and the channel, which are copied back below. After a removal it starts with
  // channel 0.
  StreamingSeat seat;
  seat.input_index = input_index_;
  seat.video_channel = video_channel_;
  seat.session_id = session_id_;
  seat.state = state_;
  seat.keeps_streaming = keeps_streaming;
  const bool ok = owner_.StartStreaming(started, reply, seat, Online().game_mode());
  // Copied back before the result is tested, so the members match the seat after a failed start as
  // well.
  input_index_ = seat.input_index;
  video_channel_ = seat.video_channel;
  ZEB_LOG(loglevel::kWarning) << "[ClientContext::StartStreaming] the streaming reply is not sent to the peer: "
                                << LogSafeText(reply);
  if (!ok) return;
  // The online completion: the started settings become the player's.
  EditOnline([&started](nux::ClientOnline& online) { *online.mutable_media_settings() = started.media_settings(); });
  // Comes after the edit, so the online step works with the settings just started.
  DoOnline(false);
}

// Fills the reply only when it returns false; on true the reply is untouched.
bool ClientContext::StreamingWithinBounds(const nux::GSMStartStreaming& request, StreamingReply& reply) {
  if (!request.has_media_settings()) return true;  // the core's check refuses it
  const auto fault = CheckStreamingSettings(request.media_settings(), owner_.StreamPictureCeiling());
  if (!fault) return true;
  LogRefusedChange("streaming request", *fault);
  reply.set_error_code(StreamingReply::MEDIA_SETTING_INVALID);
  reply.set_error_msg("media settings invalid.");
  return false;
}

// True means there is nothing left to do for StartStreaming, with the outcome in the reply. False
// means the difference cannot be made in place and the channel has to be replaced.
bool ClientContext::KeepsRunningChannel(nux::GSMStartStreaming& request, StreamingReply& reply) {
  // A request the core refuses leaves the running stream as it is; one it
  // takes is completed in place, as the running settings were.
  if (!owner_.CheckStartStreaming(request, reply, true)) return true;
  // No value here stands for a difference that needs a new channel.
  const auto change = InPlaceChange(RunningMediaSettings(), request.media_settings());
  if (!change) return false;
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::StartStreaming] the running channel " << video_channel_
                           << " keeps streaming, changed in place where the request differs";
  if (!ModifyVideoEnc(*change)) {
    reply.set_error_code(StreamingReply::MEDIA_SETTING_INVALID);
    reply.set_error_msg("media settings invalid.");
    return true;
  }
  reply.set_error_code(StreamingReply::NO_ERR);
  reply.set_error_msg("OK.");
  return true;
}

// Takes the changes as a whole or not at all. They are applied in order to a copy of the running
// settings, each on top of the one before. If the second of three has a fault, the first is
// dropped with the copy, the third is not looked at, and the outcome carries the unchanged running
// settings.
StreamUpdateOutcome ClientContext::ApplyStreamUpdate(const std::vector<q9::ModifyVideoEnc>& changes) {
  // Read before records_lock_ is taken, so the owner is not called while the lock is held.
  const PictureCeiling ceiling = owner_.StreamPictureCeiling();
  StreamUpdateOutcome outcome;
  bool changed = false;
  {
    // Checked and taken under one lock: no other change slips in between,
    // so the answer is what became of the update.
    std::lock_guard<std::mutex> guard(records_lock_);
    nux::MediaSettings updated = online_.media_settings();
    for (const q9::ModifyVideoEnc& change : changes) {
      const EncoderChangeOutcome step = ApplyEncoderChange(change, ceiling, updated);
      if (step.fault) {
        outcome.fault = step.fault;
        outcome.running = online_.media_settings();
        return outcome;
      }
      // One effective step is enough to reopen the channel; a list that changes nothing posts no
      // work.
      changed = changed || step.changed;
    }
    *online_.mutable_media_settings() = updated;
    outcome.running = std::move(updated);
  }
  // The channel's open may wait for the game's processes: never on the
  // indexer's thread.
  if (changed) {
    Post("ClientContext::OpenChannelWithRunningSettings", "stream update, player:" + std::to_string(Account()),
         [](ClientContext& self) { self.OpenChannelWithRunningSettings(); });
  }
  return outcome;
}

// Reads the settings when it runs, not when it was posted, so with two updates queued the first
// open may already use the second's values.
void ClientContext::OpenChannelWithRunningSettings() {
  // Taken before the settings are read: otherwise a slower call holding older settings could open
  // last and undo a newer one.
  std::lock_guard<std::mutex> opening(channel_open_lock_);
  const nux::MediaSettings settings = RunningMediaSettings();
  // The owner works on a local number, which is written back after the open.
  std::uint32_t channel = video_channel_;
  owner_.OpenVideoStreamChannel(settings, channel, false);
  video_channel_ = channel;
}

// Switches the stream to another of the variants in the stored request. The variant pointer stays
// null both when the codec is already in use and when it is not offered, so both cases end at the
// one check below.
void ClientContext::SelectEncoder(std::int32_t codec) {
  StreamingReply reply;
  nux::GSMStartStreaming request = StartStreamingRequest();
  const nux::VideoEncodeVariably* variant = nullptr;
  if (EncodedFormat(codec) == EncodedFormat(request.media_settings().enc_format())) {
    ZEB_LOG(loglevel::kInfo) << "Select encode no change.";
    reply.set_error_code(StreamingReply::NO_ERR);
    reply.set_error_msg("OK.No change");
  } else {
    variant = FirstVariantOf(request.streaming_encode(), codec);
    if (variant == nullptr) {
      ZEB_LOG(loglevel::kError) << "Selected_Format_Not_Found, can not streaming!!!";
      reply.set_error_code(StreamingReply::ENCODE_FORMAT_NOT_EXIST);
      reply.set_error_msg("format does not exist.");
    }
  }
  if (variant == nullptr) {
    ZEB_LOG(loglevel::kError) << "select video code err," << LogSafeText(reply);
    return;
  }
  const auto& encode = request.streaming_encode();
  // Writes only to media_settings, so the variant pointer into streaming_encode of the same
  // request stays valid.
  MergeMediaSettings(*request.mutable_media_settings(), *variant, encode.video_encode_stably(),
                     encode.audio_encode());
  ZEB_LOG(loglevel::kInfo) << "Merged MediaSetting: " << LogSafeText(request.media_settings());
  {
    std::lock_guard<std::recursive_mutex> guard(state_lock_);
    // Stored so that the next SelectEncoder or DoStreamingConfig compares against the new format.
    // The lock ends before StartStreaming is called.
    start_streaming_ = request;
  }
  StartStreaming(request);
}

// The return value is true in every case; the player learns the result from the reply's code. The
// check and the change happen in one EditOnline call, so both see the same record.
bool ClientContext::DoSetUser(const nux::GSMSetUserInfo& request) {
  nux::GSMSetUserInfo_R reply;
  EditOnline([&request, &reply](nux::ClientOnline& online) {
    // Being offline is reported before a missing user id. An account of 0 passes this test; only a
    // missing or negative one fails.
    if (!online.has_cid() || online.cid() < 0) {
      reply.set_code(nux::GSMSetUserInfo_R::USER_NOT_ONLINE);
    } else if (!request.has_user_id()) {
      reply.set_code(nux::GSMSetUserInfo_R::PARAMETER_INVALID);
    } else {
      online.set_user_id(request.user_id());
      online.set_client_type(request.client_type());
      reply.set_code(nux::GSMSetUserInfo_R::OK);
    }
  });
  SendMessage(kSetUserReplyIds, reply);
  return true;
}

void ClientContext::RemoveVideoChannel() {
  const std::uint32_t channel = video_channel_;
  ZEB_LOG(loglevel::kInfo) << "remove video channel account:" << Account() << " remove channel:" << channel;
  owner_.RemoveVideoChannel(channel);
  ZEB_LOG(loglevel::kInfo) << "remove video channel account:" << Account() << " remove channel:" << channel << "fin.";
  // Back to 0, so the next StartStreaming sees no running channel and opens one without trying a
  // change in place.
  video_channel_ = 0;
}

// Sends one duration report to the web, or none when the url, the session id or the account is
// missing. The first report that has an account also starts the time count.
void ClientContext::ReportOnlineDuration(std::int32_t end_code, std::int32_t session_id, std::int32_t init_error) {
  const auto& config = owner_.OpBusiness().report_online_duration;
  if (config.url.empty()) return;
  if (session_id == 0) {
    ZEB_LOG(loglevel::kWarning) << "ClientContext::ReportOnlineDuration, sessionID is invalid. report end_code "
                                  << end_code << " to web.";
    return;
  }
  if (end_code != 0) {
    ZEB_LOG(loglevel::kInfo) << "ClientContext::ReportOnlineDuration. report end_code " << end_code << " to web.";
  }
  // Read once, so the first report's start time equals its `now` and its duration begins at zero.
  const std::int64_t now = WallSeconds(owner_.GetClock());
  DurationReport report;
  {
    // The record and both times are copied under one lock, so the report cannot mix values from
    // before and after a change.
    std::lock_guard<std::mutex> guard(records_lock_);
    report.online = online_;
    if (online_.has_cid() && online_.cid() != 0) {
      // Set only while still 0. With a first report at 1000 and a second at 1060, start_time_
      // stays 1000 and the second report spans 60 seconds.
      if (start_time_ == 0) start_time_ = now;
      if (times_.last_start_time == 0) times_.last_start_time = now;
    }
    report.start_time = start_time_;
    report.last_start_time = times_.last_start_time;
  }
  if (!report.online.has_cid() || report.online.cid() == 0) {
    ZEB_LOG(loglevel::kInfo) << "ClientContext::ReportOnlineDuration:invalid accound, report skip.";
    return;
  }
  report.role = role_;
  report.position = position_;
  report.input_index = input_index_;
  report.opt_btn_count = opt_btn_count_;
  report.now = now;
  report.end_code = end_code;
  report.session_id = session_id;
  report.init_error = init_error;
  report.container_id = owner_.ContainerId();
  report.play_token = owner_.PlayToken();
  report.core = owner_.ReportValues();
  // The player is the game's owner if the account equals the one in the owner's online info, which
  // OnStartGameResult sets on a successful start.
  report.game_owner = report.online.cid() == owner_.GetOnlineInfo().cid();
  // The time-out is the setting's second value, as for the other reports.
  SendDurationReport(BuildDurationRequest(config.url, report), config.second);
}

void ClientContext::DoOutGameBusinessMsg(const nux::GameBusinessMsg& message) {
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::DoOutGameBusinessMsg]";
  // On a thread the handler joins when it stops: the broadcast reaches a
  // whole handler.
  owner_.RunTask([self = shared_from_this(), message](const StopToken&) {
    // The record and profile are read when the task runs, so they may be newer than the message,
    // which was copied into the task.
    const nux::ClientOnline online = self->Online();
    const PlayerProfile profile = self->Profile();
    nux::BroadcastPlayerDoGameBusiness broadcast;
    broadcast.set_web_business_id(static_cast<std::uint32_t>(message.web_business_id()));
    broadcast.set_account_id(online.cid());
    broadcast.set_nick_name(online.player_nickname());
    broadcast.set_apply_pos(message.apply_pos());
    broadcast.set_vip_level(profile.vip_level);
    broadcast.set_level(profile.level);
    broadcast.set_svip_level(profile.svip_level);
    broadcast.set_status_data(message.status_data());
    self->owner_.BroadcastPlayerDoGameBusiness(broadcast, true);
  });
}

// The task keeps its own copy of the result and a shared pointer to the context, so both live
// until the task ends, whatever the caller does with its own.
void ClientContext::DoOutGameBusinessResult(const nux::DoGameBusiness_RInner& inner) {
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::DoOutGameBusinessResult]";
  // The report and its retry run on a thread the handler joins when it stops.
  owner_.RunTask([self = shared_from_this(), inner](const StopToken&) { self->DoGameBusinessResultThread(inner); });
}

// Works in three steps: queue the result for the player, report it to the web, and broadcast it if
// the web's answer says so. A failure in an earlier step ends the later ones.
void ClientContext::DoGameBusinessResultThread(const nux::DoGameBusiness_RInner& inner) {
  const auto& result = inner.do_game_business_r();
  {
    std::lock_guard<std::recursive_mutex> guard(state_lock_);
    // The state test and the queueing share one hold of state_lock_. If the context is not online
    // or the message cannot be queued, nothing is reported or broadcast.
    if (state_ != kStateOnline || !QueueMessage(kBusinessResultIds, result)) return;
  }
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::DoGameBusinessResultThread]account=" << Account()
                             << ", web_business_id=" << result.web_business_idx() << ", result=" << result.err_code()
                             << ", apply pos=" << result.apply_pos() << ", web err=" << result.web_err()
                             << ", web msg=" << result.web_msg();
  // Called with state_lock_ released, since the report may last as long as its time-out and would
  // block other users of the lock.
  const auto broadcast = ReportGameBusinessResult(result.apply_pos(), inner);
  // A missing value counts as false, so both a report without an answer and an answer of no end
  // without a broadcast.
  if (broadcast.value_or(false)) {
    const nux::ClientOnline online = Online();
    const PlayerProfile profile = Profile();
    nux::BroadcastPlayerDoGameBusiness message;
    message.set_web_business_id(static_cast<std::uint32_t>(result.web_business_idx()));
    message.set_account_id(online.cid());
    message.set_nick_name(online.player_nickname());
    message.set_apply_pos(result.apply_pos());
    message.set_vip_level(profile.vip_level);
    message.set_level(profile.level);
    message.set_svip_level(profile.svip_level);
    owner_.BroadcastPlayerDoGameBusiness(message, false);
  }
}

// Collects the record, tokens and result into one report and passes on SendBusinessReport's
// optional answer unchanged; the caller decides what a missing value means.
std::optional<bool> ClientContext::ReportGameBusinessResult(std::int32_t apply_pos,
                                                            const nux::DoGameBusiness_RInner& inner) {
  const auto& config = owner_.OpBusiness().game_business;
  const auto& result = inner.do_game_business_r();
  BusinessReport report;
  report.online = Online();
  report.container_id = owner_.ContainerId();
  report.play_token = owner_.PlayToken();
  report.web_business_idx = static_cast<std::int32_t>(result.web_business_idx());
  report.err_code = static_cast<std::int32_t>(result.err_code());
  report.combined_result_json = result.combine_business_result_json();
  report.apply_pos = apply_pos;
  // Builds a label for the sender; account 1001 at position 2 gives "1001, applyPos=2, device="
  // followed by the device's uuid.
  const std::string who = std::to_string(Account()) + ", applyPos=" + std::to_string(apply_pos) +
                          ", device=" + report.online.device_uuid();
  return SendBusinessReport(BuildBusinessRequest(config.url, report), config.timeout, who);
}

}  // namespace Zephorama::GAMESERVER
