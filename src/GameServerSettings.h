#pragma once
// The core's own copy of the initialisation data, taken by
// GameServer::InitializeGS and only read afterwards.
#include <cstdint>
#include <map>
#include <string>

#include "main/GSInitParam.h"

namespace Zephorama::GAMESERVER {

struct GameServerSettings : GSInitParamBase {
  GameStartCfg game_start;
  VideoStreamCfg video;
  std::map<std::int32_t, AudioPumpCfg> audios;
  BitrateModifyFilterCfg bitrate_modify_filter;
  UpstreamVideoCfg upstream_video;
  ShortVideoCfg short_video;
  BandwidthReportCfg bandwidth_report;
  OpBusinessCfg op_business;
  std::string console_title;
  std::uint32_t start_time = 0;  // seconds since 1970 (low 32 bits) at construction
};

}  // namespace Zephorama::GAMESERVER
