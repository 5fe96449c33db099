#pragma once
// Finds the virtual audio cable that carries the players' microphone into
// the game, makes a capture device the default one, and finds the render
// endpoint whose sound the agent records for the players.
#include <cstdint>
#include <optional>
#include <string>

namespace Zephorama::GAMESERVER {

// A render endpoint: the sink a program plays into, and its friendly name,
// by which the game audio capture finds it.
struct RenderEndpointLookup {
  enum class Result { kFound, kNoSoundServer, kNotFound };
  Result result = Result::kNoSoundServer;
  std::string id;
  std::string name;
};

class IAudioLocator {
 public:
  virtual ~IAudioLocator() = default;

  // False when no sound server answers: there is then no game sound.
  virtual bool HasSoundServer() = 0;
  // The full name of the cable's device for this line; nothing when absent.
  virtual std::optional<std::string> GetAudioDevice(std::int32_t line) = 0;
  virtual bool SetDefaultCaptureDeviceByName(const std::string& name) = 0;
  // The default render endpoint: where programs play unless told otherwise.
  virtual RenderEndpointLookup GetDefaultRenderEndpoint() = 0;
  // The first render endpoint of that friendly name, compared as the game
  // audio capture compares it (without regard to case).
  virtual RenderEndpointLookup FindRenderEndpoint(const std::string& name) = 0;
};

}  // namespace Zephorama::GAMESERVER
