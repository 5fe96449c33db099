#pragma once
// Finds the virtual audio cable that carries the players' microphone into
// the game, and makes a capture device the default one.
#include <cstdint>
#include <optional>
#include <string>

namespace Zephorama::GAMESERVER {

class IAudioLocator {
 public:
  virtual ~IAudioLocator() = default;

  // The full name of the cable's device for this line; nothing when absent.
  virtual std::optional<std::string> GetAudioDevice(std::int32_t line) = 0;
  virtual bool SetDefaultCaptureDeviceByName(const std::string& name) = 0;
};

}  // namespace Zephorama::GAMESERVER
