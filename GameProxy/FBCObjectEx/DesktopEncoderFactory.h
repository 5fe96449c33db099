#pragma once
// The encoder factory the encode manager is built with in the running
// agent: every new channel is an encoder over the encoder runtime.
#include "GameProxy/FBCObjectEx/CFBCEncodeManagerEx.h"
#include "GameProxy/FBCObjectEx/DesktopEncoderOptions.h"

namespace Zephorama::GAMESERVER {

CFBCEncodeManagerEx::EncoderFactory MakeDesktopEncoderFactory(DesktopEncoderOptions options);

}  // namespace Zephorama::GAMESERVER
