#include "protocol/transLayerHeader.h"

#include "protocol_id_def.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  PutLe16(p, static_cast<std::uint16_t>(v));
  PutLe16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint16_t GetLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(GetLe16(p)) | (static_cast<std::uint32_t>(GetLe16(p + 2)) << 16);
}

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
  PutLe32(out, proj_flag);
  PutLe16(out + 4, version);
  PutLe32(out + 6, length);
  out[10] = linkSide;
  out[11] = major;
  PutLe16(out + 12, minor);
}

void transLayerHeader::AppendTo(std::string& out) const {
  std::uint8_t bytes[kSize];
  WriteTo(bytes);
  out.append(reinterpret_cast<const char*>(bytes), kSize);
}

bool transLayerHeader::ReadFrom(const void* data, std::size_t size) {
  if (data == nullptr || size < kSize) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  proj_flag = GetLe32(p);
  version = GetLe16(p + 4);
  length = GetLe32(p + 6);
  linkSide = p[10];
  major = p[11];
  minor = GetLe16(p + 12);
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
