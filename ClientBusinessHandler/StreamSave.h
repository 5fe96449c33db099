#pragma once
// The optional raw dumps of the outgoing game audio and video, switched on by
// the debug switches save_audio and save_video. One file per kind serves the
// life of the handler; a file that cannot be created is tried again with the
// next packet or frame.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace NUX::PROTOCOLS {
class EncodedVideoStream;
class GameAudioData;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class StreamSave {
 public:
  explicit StreamSave(std::string folder);

  void SaveAudio(const NUX::PROTOCOLS::GameAudioData& packet);
  void SaveVideo(const NUX::PROTOCOLS::EncodedVideoStream& frame);

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  using File = std::unique_ptr<std::FILE, FileCloser>;

  std::string PathOf(const std::string& name) const;

  const std::string folder_;
  std::mutex audio_lock_;
  File audio_;  // guarded by audio_lock_
  std::mutex video_lock_;
  File video_;  // guarded by video_lock_
};

}  // namespace Zephorama::GAMESERVER
