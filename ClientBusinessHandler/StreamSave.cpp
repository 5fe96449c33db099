/*
 * Writes outgoing audio chunks and encoded video frames to raw dump files while the debug settings
 * ask for them. Audio and video have separate locks and files, so neither waits for the other. The
 * first packet or usable frame opens its file, which then stays open until the object is
 * destroyed.
 */
#include "ClientBusinessHandler/StreamSave.h"

#include <cerrno>
#include <utility>

#include "common/LogLevel.h"
#include "GSINNER.pb.h"
#include "ZEB_SDK.pb.h"
#include "common/DebugInfoSettings.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

StreamSave::StreamSave(std::string folder) : folder_(std::move(folder)) {}

std::string StreamSave::PathOf(const std::string& name) const {
  // An empty folder gives the bare name, relative to the working directory; adding a slash would
  // point to the root.
  if (folder_.empty() || folder_.back() == '/') return folder_ + name;
  return folder_ + "/" + name;
}

void StreamSave::SaveAudio(const NUX::PROTOCOLS::GameAudioData& packet) {
  if (DebugInfoSettings::instance().save_audio() == 0) return;
  std::lock_guard<std::mutex> guard(audio_lock_);
  // Tested under the lock, since two threads opening with "wb" would truncate each other's file.
  if (!audio_) {
    const std::string path = PathOf("OutputAudio.pcm");
    ZEB_LOG(loglevel::kInfo) << "Save output audio data file:" << path;
    audio_.reset(std::fopen(path.c_str(), "wb"));
    if (!audio_) {
      ZEB_LOG(loglevel::kError) << "Create out put audio file failed, code:" << errno;
      return;
    }
  }
  for (const auto& chunk : packet.audio_data()) std::fwrite(chunk.data(), 1, chunk.size(), audio_.get());
}

void StreamSave::SaveVideo(const NUX::PROTOCOLS::EncodedVideoStream& frame) {
  if (DebugInfoSettings::instance().save_video() == 0) return;
  std::lock_guard<std::mutex> guard(video_lock_);
  if (!video_) {
    const char* suffix = nullptr;
    if (frame.stream_enc_type() == 1) suffix = ".h264";
    if (frame.stream_enc_type() == 2) suffix = ".h265";
    // Other types open nothing, and the next frame tries again. Stream index 0 with type 2 gives
    // "OutputVideo_streamindex_0.h265".
    if (suffix == nullptr) return;
    const std::string path =
        PathOf("OutputVideo_streamindex_" + std::to_string(frame.stream_index()) + suffix);
    ZEB_LOG(loglevel::kInfo) << "Save output video data file:" << path;
    video_.reset(std::fopen(path.c_str(), "wb"));
    if (!video_) {
      ZEB_LOG(loglevel::kError) << "Create out put video file failed, code:" << errno;
      return;
    }
  }
  std::fwrite(frame.frame_data().data(), 1, frame.frame_data().size(), video_.get());
}

}  // namespace Zephorama::GAMESERVER
