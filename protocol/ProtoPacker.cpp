#include "protocol/ProtoPacker.h"

#include <google/protobuf/message.h>

#include <exception>

#include "common/LogMessage.h"
#include "protocol/transLayerHeader.h"

namespace Zephorama::GAMESERVER {

ProtoPacker& ProtoPacker::Instance() {
  // Deliberately leaked: senders may still pack while the process ends.
  static ProtoPacker* const instance = new ProtoPacker();
  return *instance;
}

void ProtoPacker::Pack(const transLayerId& id, const google::protobuf::Message* message,
                       std::string& out) const {
  std::string body;
  if (message != nullptr) {
    try {
      if (!message->SerializeToString(&body)) {
        // Sending an empty body in place of the message would pass for a
        // message with no field set; no frame is made instead.
        ZEB_LOG(4) << "[ProtoPacker::Pack] SerializeToString failed: " << message->GetTypeName();
        return;
      }
    } catch (const std::exception& e) {
      for (int i = 0; i < 3; ++i) ZEB_LOG(4) << "!!! SerializeToString Exception:" << e.what();
      return;
    }
  }
  AppendFrame(id, body, out);
}

void ProtoPacker::AppendFrame(const transLayerId& id, const std::string& body, std::string& out) const {
  transLayerHeader header;
  header.proj_flag = GetProjFlag();
  header.length = static_cast<std::uint32_t>(transLayerHeader::kSize + body.size());
  header.SetId(id);
  out.clear();
  out.reserve(transLayerHeader::kSize + body.size());
  header.AppendTo(out);
  out.append(body);
}

void ProtoPacker::SetProjFlag(std::uint32_t flag) { proj_flag_.store(flag, std::memory_order_relaxed); }

std::uint32_t ProtoPacker::GetProjFlag() const { return proj_flag_.load(std::memory_order_relaxed); }

}  // namespace Zephorama::GAMESERVER
