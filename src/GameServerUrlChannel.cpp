// The game's URL channel: a web address the game wants opened reaches the
// players as a notice.
#include <cstring>

#include "ZEB_SDK.pb.h"
#include "common/LogMessage.h"
#include "platform/byte_order.h"
#include "protocol/LogSafeText.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"

namespace Zephorama::GAMESERVER {

namespace q9 = Q9::PROTOCOLS;

namespace {

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

bool IsWebUrl(const std::string& url) {
  return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

}  // namespace

// Only a length of 1..1020 is read, never past the block, and only a web
// address is passed on to the players.
void GameServer::OnShareMemUrl(const void* view) {
  if (view == nullptr) return;
  const auto length = static_cast<std::int32_t>(platform::LoadLe32(static_cast<const unsigned char*>(view)));
  if (length == 0) {
    ZEB_LOG(loglevel::kError) << "[URL] url length equal 0, invalid data";
    return;
  }
  const std::optional<std::string> url =
      CShareMemChannel::ReadUrlBlock(view, static_cast<std::size_t>(CShareMemChannel::kUrlBlockSize));
  if (!url) {
    ZEB_LOG(loglevel::kError) << "[URL] url length out of range: " << length << ", invalid data";
    return;
  }
  if (!IsWebUrl(*url)) {
    ZEB_LOG(loglevel::kError) << "[URL] not an http or https url, dropped";
    return;
  }
  q9::NoticeMSG notice;
  // A query string may carry a signature: the log shows the address without it.
  ZEB_LOG(loglevel::kInfo) << "[URL] Game need open url : "
                          << LogSafeFieldText(*notice.GetDescriptor()->FindFieldByName("msg_content"), *url);
  notice.set_msg_type(q9::NoticeMSG::OPEN_URL);
  notice.set_show_type(q9::NoticeMSG::POP_MSGBOX);
  notice.set_msg_content(*url);
  if (client_business_handler_) client_business_handler_->SendUrlNotice(notice);
}

bool GameServer::OpenUrlChannel() {
  url_channel_.SetCallback([this](void* view) { OnShareMemUrl(view); });
  return url_channel_.Open(options_.url_channel);
}

}  // namespace Zephorama::GAMESERVER
