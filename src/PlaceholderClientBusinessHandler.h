#pragma once
// Stands in for the player-session handler until the sessions are built:
// every order is logged and dropped, no thread is started.
#include "ClientBusinessHandler/IClientBusinessHandler.h"

namespace Zephorama::GAMESERVER {

class PlaceholderClientBusinessHandler : public IClientBusinessHandler {
 public:
  bool InitializeClientBusinessHandler(const ClientBusinessSettings& settings) override;
  void StartThreads() override;
  void Stop() override;
  void ReleaseRtc() override;
  void CreateClientContext(const std::string& frame) override;
  void StopGame(const Q9::PROTOCOLS::StopAppStream& order) override;
  void UpdateStream(const Q9::PROTOCOLS::UpdateStream& order) override;
  void OnIndexerRtcMessage(const std::string& frame) override;
  void DoKick(const NUX::PROTOCOLS::Kick& kick, std::int32_t index, bool hard) override;
  void SendUrlNotice(const Q9::PROTOCOLS::NoticeMSG& notice) override;
  void SendGameAudio(std::int32_t codec_type, const NUX::PROTOCOLS::GameAudioData& audio) override;
  void DoBroadcastPlayerInfo() override;
  void StartUDSKeepAlive() override;
  std::int32_t GetPrimaryClientType() override;
};

}  // namespace Zephorama::GAMESERVER
