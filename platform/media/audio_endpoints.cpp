/*
 * Gives the packed size in bytes of one sample of each type; a value outside the enumeration
 * yields 0, and BlockAlign then yields 0 too.
 */
#include "platform/media/audio_endpoints.h"

namespace Zephorama::platform {

std::uint32_t AudioStreamFormat::BytesPerSample() const {
  switch (sample) {
    case AudioSampleType::kU8: return 1;
    case AudioSampleType::kS16: return 2;
    case AudioSampleType::kS24: return 3;
    case AudioSampleType::kS32: return 4;
    case AudioSampleType::kFloat32: return 4;
  }
  return 0;
}

}  // namespace Zephorama::platform
