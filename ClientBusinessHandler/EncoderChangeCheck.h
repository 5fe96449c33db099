#pragma once
// The bounds a change of a running stream must keep: the player's encoder
// change and streaming request, the indexer's stream update and the changes
// the agent relays to a player's encoder all take the start order's bounds,
// with the picture no larger than the start order's own maximum where it
// names one. A change outside them is refused whole.
#include <cstdint>
#include <optional>

#include "ClientBusinessHandler/StartOrderCheck.h"

namespace NUX::PROTOCOLS {
class GSMStartGame;
class MediaSettings;
}  // namespace NUX::PROTOCOLS

namespace Q9::PROTOCOLS {
class EncodeSpec;
class ModifyVideoEnc;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::GAMESERVER {

// The largest picture a stream of the session may have.
struct PictureCeiling {
  std::uint32_t width = StartOrderBounds::kMaxWidth;
  std::uint32_t height = StartOrderBounds::kMaxHeight;
};

// The bounds narrowed by the order's maximum picture size (a 0 names none).
PictureCeiling CeilingOf(const NUX::PROTOCOLS::GSMStartGame& order);

// `current` with the fields the change names (the size only when it names
// both sides), or the first field of the result outside its bounds.
struct EncoderChangeOutcome {
  std::optional<StartOrderFault> fault;
  bool changed = false;  // the result differs from `current`
};
EncoderChangeOutcome ApplyEncoderChange(const Q9::PROTOCOLS::ModifyVideoEnc& change, const PictureCeiling& ceiling,
                                        NUX::PROTOCOLS::MediaSettings& current);

// A streaming request's settings: the stream's values, its maximum picture
// size and its QP limits.
std::optional<StartOrderFault> CheckStreamingSettings(const NUX::PROTOCOLS::MediaSettings& settings,
                                                      const PictureCeiling& ceiling);

// The encoder change that turns the running settings into the requested
// ones, when they differ in nothing else than what an encoder change names
// (picture size, frame rate, bit rates); nothing when another field differs.
std::optional<Q9::PROTOCOLS::ModifyVideoEnc> InPlaceChange(const NUX::PROTOCOLS::MediaSettings& running,
                                                          const NUX::PROTOCOLS::MediaSettings& requested);

// One entry of a stream update, on its own: each value it names, and the
// order of the bit rates it names.
std::optional<StartOrderFault> CheckStreamUpdate(const Q9::PROTOCOLS::EncodeSpec& spec, const PictureCeiling& ceiling);

// The encoder change an entry of a stream update asks for: the values it
// names (the picture size only when it names both sides); the others keep
// the running stream's.
Q9::PROTOCOLS::ModifyVideoEnc StreamUpdateChange(const Q9::PROTOCOLS::EncodeSpec& spec);

}  // namespace Zephorama::GAMESERVER
