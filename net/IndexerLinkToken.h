#pragma once
// Fetching the indexer's link token: a GET of the refresh URL that proves
// the agent with a signed x-token, and the reading of the service's reply
// {"code", "msg", "data"}. No token, key or secret reaches a log line.
#include <cstdint>
#include <functional>
#include <string>

#include "main/GSInitSettings.h"
#include "net/XToken.h"

namespace Zephorama::GAMESERVER {

class http_client_curl;

class IndexerLinkToken {
 public:
  using MomentSource = std::function<SigningMoment()>;

  // `http` must outlive this object. A plain http:// refresh URL works but
  // is warned about once, here.
  IndexerLinkToken(const IndexerParams& params, std::int64_t container_id,
                   const http_client_curl& http, MomentSource moments = CurrentSigningMoment);

  // The signed token for the configured key and container.
  std::string CreateXToken() const;

  // The new link token, or empty on any failure (no reply, not JSON, a
  // non-zero or unreadable code).
  std::string RefreshLinkToken() const;

 private:
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string refresh_url_;
  std::int64_t container_id_;
  const http_client_curl& http_;
  MomentSource moments_;
};

// What the service's reply yields: the link token, or empty. Writes the
// reply (without its "data" value) and any failure to the runtime log.
std::string ReadLinkTokenReply(const std::string& reply);

// True for a URL that starts with "http://" (any letter case).
bool IsPlainHttpUrl(const std::string& url);

}  // namespace Zephorama::GAMESERVER
