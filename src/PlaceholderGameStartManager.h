#pragma once
// Stands in for the game start manager until games can be started: there is
// never a game to quit.
#include "GameProxy/IGameStartManager.h"

namespace Zephorama::GAMESERVER {

class PlaceholderGameStartManager : public IGameStartManager {
 public:
  bool SetSettings(const GameStartManagerSettings& settings) override;
  void StopStartThreads() override;
  void QuitGame() override;
  bool StartGame(const std::string& pass_through, const std::string& process_notice_cfg,
                 IGameProxyHost* host, GameStartInfo info, std::int64_t container_id,
                 bool multi_encoder, std::int32_t sync_mode, bool client_cursor,
                 std::uint32_t launch_width, std::uint32_t launch_height) override;
  std::int32_t GetCaptureMode() const override { return 0; }
  void AdjustResolution(std::uint32_t, std::uint32_t) override {}
  void SetPaasConfig(const std::string&) override {}
  bool NotifyFirstStreaming() override { return false; }
};

}  // namespace Zephorama::GAMESERVER
