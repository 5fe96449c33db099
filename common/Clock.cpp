/*
 * Supplies a single shared wall clock, built on first use.
 */
#include "common/Clock.h"

namespace Zephorama::GAMESERVER {

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace Zephorama::GAMESERVER
