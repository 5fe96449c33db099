/*
 * Returns a callable that owns its copy of the options and builds a new encoder object from them
 * on each call.
 */
#include "GameProxy/FBCObjectEx/DesktopEncoderFactory.h"

#include <utility>

#include "GameProxy/FBCObjectEx/DesktopMutilpleEncoderObject.h"

namespace Zephorama::GAMESERVER {

CFBCEncodeManagerEx::EncoderFactory MakeDesktopEncoderFactory(DesktopEncoderOptions options) {
  return [options = std::move(options)]() { return EncoderPtr(new CDesktopMutilpleEncoderObject(options)); };
}

}  // namespace Zephorama::GAMESERVER
