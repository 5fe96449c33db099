#include "src/CRawAudio.h"

#include <cstring>

namespace Zephorama::GAMESERVER {

bool CRawAudio::GetFrameSize(std::uint32_t* frame_size) {
  if (frame_size == nullptr) return false;
  *frame_size = kFrameSize;
  return true;
}

// A chunk longer than the buffer is refused whole rather than cut.
bool CRawAudio::Encode(const std::uint8_t* input, std::uint32_t input_length, std::uint8_t* output,
                       std::uint32_t* output_length) {
  if (output_length == nullptr || output == nullptr || input_length > *output_length) return false;
  if (input_length > 0) std::memcpy(output, input, input_length);
  *output_length = input_length;
  return true;
}

}  // namespace Zephorama::GAMESERVER
