#pragma once
// The pure parts of an object-storage put: where the object lives, how the
// request is dated, typed and signed (HMAC-SHA1 over the canonical string,
// sent as "Authorization: OSS <key id>:<signature>").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zephorama::GAMESERVER {

struct OssEndpoint {
  std::string scheme;  // "http" when the endpoint names none
  std::string host;    // without the port
  std::string port;    // ":9000", or empty
  bool host_is_ip = false;
};

// Nothing when the endpoint has no host.
std::optional<OssEndpoint> ParseOssEndpoint(std::string_view endpoint);

// The object key percent-encoded for a URL path: letters, digits, "-._~"
// and "/" stay, every other byte becomes %XX.
std::string EncodeObjectKey(std::string_view key);

// The bucket as host prefix (scheme://bucket.host/key), or, for an endpoint
// given by address, the path form (scheme://host/bucket/key).
std::string OssObjectUrl(const OssEndpoint& endpoint, std::string_view bucket,
                         std::string_view key);

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string Rfc1123Date(std::int64_t unix_seconds);

// The content type of the key's extension; "application/octet-stream" when unknown.
std::string OssContentType(std::string_view key);

// verb \n content-md5 \n content-type \n date \n /bucket/key (no x-oss- headers are sent).
std::string OssStringToSign(std::string_view verb, std::string_view content_md5,
                            std::string_view content_type, std::string_view date,
                            std::string_view bucket, std::string_view key);

// "OSS " + key id + ":" + base64(HMAC-SHA1(secret, text)).
std::string OssAuthorization(std::string_view key_id, std::string_view secret,
                             std::string_view string_to_sign);

}  // namespace Zephorama::GAMESERVER
