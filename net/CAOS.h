#pragma once
// Puts one in-memory buffer as one object into an object-storage bucket.
// Runs on any thread once AosGlobalInit has succeeded; uploads share nothing.
#include <cstdint>
#include <string>
#include <string_view>

namespace Zephorama::GAMESERVER {

struct AosUploadParam {
  std::string endpoint;           // "https://host[:port]"; no scheme means http
  std::string access_key_id;
  std::string access_key_secret;  // signs the request; never logged
  std::string bucket;
  std::string object_name;        // the full key inside the bucket
  // Trust anchors for a private endpoint's certificate; empty: the system's store.
  std::string ca_file;
};

class CAOS {
 public:
  // Puts `content` (any length, zero allowed; not copied) as `object_name`.
  // True when the service answered 2xx and, where the reply carries a CRC-64
  // of the object, it matches the content. `timeout_seconds` bounds the
  // connect and the name-cache life. TLS peer and host checks stay on.
  static bool UploadOSS(const AosUploadParam& param, std::int32_t timeout_seconds,
                        std::string_view content);
};

// The put's time-out from the configured snapshot time-out in milliseconds:
// whole seconds, rounded up, at least 1.
std::int32_t UploadTimeoutSeconds(std::uint32_t milliseconds);

}  // namespace Zephorama::GAMESERVER
