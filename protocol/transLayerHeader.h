#pragma once
// The 14-byte transport header in front of every protocol message. On the
// wire every multi-byte field is little-endian and the fields follow each
// other with no gaps; the in-memory struct is read and written field by field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/transLayerId.h"

namespace Zephorama::GAMESERVER {

class transLayerHeader {
 public:
  static constexpr std::size_t kSize = 14;

  transLayerHeader();

  // `version` 1, `length` 0, every other field 0.
  void SetDefaults();

  // Writes the kSize wire bytes to `out`, which must hold kSize bytes.
  void WriteTo(std::uint8_t* out) const;

  // Appends the kSize wire bytes to `out`.
  void AppendTo(std::string& out) const;

  // Reads the fields from the first kSize bytes of `data`. Returns false, and
  // reads nothing, when `size` is below kSize.
  bool ReadFrom(const void* data, std::size_t size);

  transLayerId Id() const;
  void SetId(const transLayerId& id);

  std::uint32_t proj_flag = 0;
  std::uint16_t version = 0;
  std::uint32_t length = 0;  // kSize plus the body's size
  std::uint8_t linkSide = 0;
  std::uint8_t major = 0;
  std::uint16_t minor = 0;
};

static_assert(sizeof(transLayerHeader::proj_flag) + sizeof(transLayerHeader::version) +
                      sizeof(transLayerHeader::length) + sizeof(transLayerHeader::linkSide) +
                      sizeof(transLayerHeader::major) + sizeof(transLayerHeader::minor) ==
                  transLayerHeader::kSize,
              "the transport header's fields fill exactly its 14 wire bytes");

}  // namespace Zephorama::GAMESERVER
