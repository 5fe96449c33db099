#pragma once
// The process-wide frame writer: every sender builds its transport frames
// (14-byte header, then the message's serialisation) through it.
#include <atomic>
#include <cstdint>
#include <string>

#include "protocol/transLayerId.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace Zephorama::GAMESERVER {

class ProtoPacker {
 public:
  // The one packer of the process, created on first use with `proj_flag` 0
  // and never destroyed.
  static ProtoPacker& Instance();

  // Serialises `message` (may be null: header alone) and makes `out` the
  // complete frame for `id`. When the serialisation fails or throws, the
  // failure is logged and `out` is left as it was.
  void Pack(const transLayerId& id, const google::protobuf::Message* message, std::string& out) const;

  // Replaces the content of `out` with the frame for `id` around `body`.
  void AppendFrame(const transLayerId& id, const std::string& body, std::string& out) const;

  // Stored once by the core during its initialisation (PROJ_FLAG); frames
  // packed before that carry 0.
  void SetProjFlag(std::uint32_t flag);
  std::uint32_t GetProjFlag() const;

  ProtoPacker(const ProtoPacker&) = delete;
  ProtoPacker& operator=(const ProtoPacker&) = delete;

 private:
  ProtoPacker() = default;
  ~ProtoPacker() = default;

  // Written once and read by every sending thread; atomic so that a late
  // store is still race-free.
  std::atomic<std::uint32_t> proj_flag_{0};
};

}  // namespace Zephorama::GAMESERVER
