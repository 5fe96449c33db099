/*
 * Converts the transport header between its fields and its 14 wire bytes, one field at a time at
 * fixed offsets, so that struct padding never reaches the wire. Writing and reading use the same
 * offsets, so a change to one side must be made on the other.
 */
#include "protocol/transLayerHeader.h"

#include "platform/byte_order.h"
#include "protocol_id_def.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

using platform::LoadLe16;
using platform::LoadLe32;
using platform::StoreLe16;
using platform::StoreLe32;

}  // namespace

transLayerHeader::transLayerHeader() { SetDefaults(); }

void transLayerHeader::SetDefaults() {
  proj_flag = 0;
  version = NUX::PROTOCOLS::ENUM_TRANS_LAYER_VER_V1;
  length = 0;
  linkSide = 0;
  major = 0;
  minor = 0;
}

void transLayerHeader::WriteTo(std::uint8_t* out) const {
  StoreLe32(out, proj_flag);
  StoreLe16(out + 4, version);
  StoreLe32(out + 6, length);
  out[10] = linkSide;
  out[11] = major;
  StoreLe16(out + 12, minor);
}

void transLayerHeader::AppendTo(std::string& out) const {
  std::uint8_t bytes[kSize];
  WriteTo(bytes);
  out.append(reinterpret_cast<const char*>(bytes), kSize);
}

// Bytes past kSize are ignored, and no value is checked: judging version and length is left to the
// caller.
bool transLayerHeader::ReadFrom(const void* data, std::size_t size) {
  if (data == nullptr || size < kSize) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  proj_flag = LoadLe32(p);
  version = LoadLe16(p + 4);
  length = LoadLe32(p + 6);
  linkSide = p[10];
  major = p[11];
  minor = LoadLe16(p + 12);
  return true;
}

transLayerId transLayerHeader::Id() const {
  transLayerId id;
  id.linkSide = linkSide;
  id.major = major;
  id.minor = minor;
  return id;
}

void transLayerHeader::SetId(const transLayerId& id) {
  linkSide = id.linkSide;
  major = id.major;
  minor = id.minor;
}

}  // namespace Zephorama::GAMESERVER
