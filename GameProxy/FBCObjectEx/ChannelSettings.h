#pragma once
// The encoder configuration of a new channel, made from the media settings
// of its channel order.
#include "GameProxy/FBCObjectEx/EncoderChannelCfg.h"

namespace NUX::PROTOCOLS {
class MediaSettings;
}

namespace Zephorama::GAMESERVER {

EncoderChannelCfg EncoderChannelCfgFromSettings(const NUX::PROTOCOLS::MediaSettings& settings);

// The H.264 profile_idc of a settings profile (baseline for unknown values).
std::int32_t ProfileIdc(int settings_profile);

}  // namespace Zephorama::GAMESERVER
