/*
 * Uploads one object to the storage service with a signed HTTP PUT through libcurl. UploadOSS
 * parses the endpoint and hands over to Put, which builds the URL and signature, streams the
 * content from the caller's memory and waits for the reply. An upload counts as done only when the
 * transfer succeeds, the status is 2xx and CrcMatches accepts the checksum in the reply. Each put
 * has its own curl handle; the flag behind the plain-http warning is the only state shared between
 * calls.
 */
#include "net/CAOS.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "common/LogMessage.h"
#include "net/Crc64.h"
#include "common/LogLevel.h"
#include "net/OssRequest.h"
#include "platform/debug_output.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr char kCrcHeader[] = "x-oss-hash-crc64ecma";
// A put slower than this many bytes per second over this many seconds is given up.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 15;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct BodyCursor {
  std::string_view rest;
};

// libcurl calls this repeatedly until the body is sent. With 40000 bytes and a 16384-byte buffer
// the calls return 16384, 16384 and 7232; a further call would return 0, which means the end.
std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* source) {
  auto* cursor = static_cast<BodyCursor*>(source);
  const std::size_t bytes = std::min(size * count, cursor->rest.size());
  cursor->rest.copy(buffer, bytes);
  cursor->rest.remove_prefix(bytes);
  return bytes;
}

// Without a write function libcurl prints the reply body to stdout. Returning less than the full
// size would abort the transfer.
std::size_t DiscardReply(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The string up to its first zero byte, as the storage account texts are read.
std::string UpToZero(const std::string& text) { return std::string(text.c_str()); }

void WarnOnceAboutPlainHttp(const OssEndpoint& endpoint) {
  static std::atomic<bool> warned{false};
  // The scheme is tested first, so an https upload does not use up the warning; exchange lets just
  // one of several concurrent callers log it.
  if (endpoint.scheme != "http" || warned.exchange(true)) return;
  ZEB_LOG(loglevel::kWarning)
      << "[CAOS::UploadOSS] the storage endpoint uses plain http; uploads travel unencrypted";
}

// True when the reply names no CRC, or names the content's own.
bool CrcMatches(CURL* handle, std::string_view content) {
  curl_header* header = nullptr;
  // Index 0 is the first header of that name, and -1 selects the last request made on the handle.
  if (curl_easy_header(handle, kCrcHeader, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return true;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long reported = std::strtoull(header->value, &end, 10);
  // An overflowing number, no digits or trailing text counts as a mismatch, and the upload is
  // reported as failed.
  if (errno != 0 || end == header->value || *end != '\0') return false;
  return reported == Crc64Ecma(content);
}

bool Put(const AosUploadParam& param, const OssEndpoint& endpoint, std::int32_t timeout_seconds,
         std::string_view content) {
  const std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
  if (!handle) return false;
  CURL* h = handle.get();
  const std::string bucket = UpToZero(param.bucket);
  const std::string key = UpToZero(param.object_name);
  const std::string url = OssObjectUrl(endpoint, bucket, key);
  const std::string content_type = OssContentType(key);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Computed once, because the Date header must carry the very text that was signed; the content
  // type is shared in the same way.
  const std::string date = Rfc1123Date(now);
  const std::string authorization =
      OssAuthorization(UpToZero(param.access_key_id), UpToZero(param.access_key_secret),
                       OssStringToSign("PUT", "", content_type, date, bucket, key));

  std::unique_ptr<curl_slist, ListCleanup> headers;
  // For libcurl a name with nothing after the colon removes that header: no Expect, so no wait for
  // a 100 reply, and no Transfer-Encoding.
  for (const std::string& line :
       {"Date: " + date, "Content-Type: " + content_type, "Authorization: " + authorization,
        std::string("Expect:"), std::string("Transfer-Encoding:")}) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    // The append usually returns the same list head, so ownership is released first; reset alone
    // would free the list just grown. When the append fails, the old list is still owned and freed
    // on return.
    headers.release();
    headers.reset(grown);
  }

  // The handle keeps only pointers to the cursor and the header list, so both must live until
  // curl_easy_perform returns.
  BodyCursor cursor{content};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);  // PUT with a known Content-Length
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &cursor);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(content.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardReply);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits connecting only. A transfer under way is ended by the low-speed pair below, not by a
  // total time.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_seconds));
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(timeout_seconds));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = UpToZero(param.ca_file);
  // Without a file name libcurl's default certificate store stays in use.
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());

  if (curl_easy_perform(h) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports an HTTP error reply as a successful transfer here, so the status needs its own
  // check.
  if (status < 200 || status > 299) return false;
  return CrcMatches(h, content);
}

}  // namespace

bool CAOS::UploadOSS(const AosUploadParam& param, std::int32_t timeout_seconds,
                     std::string_view content) {
  const std::string endpoint_text = UpToZero(param.endpoint);
  const std::optional<OssEndpoint> endpoint = ParseOssEndpoint(endpoint_text);
  if (endpoint) WarnOnceAboutPlainHttp(*endpoint);
  // An endpoint that does not parse skips the put but still gets the "failed" line below.
  const bool succeeded = endpoint && Put(param, *endpoint, timeout_seconds, content);
  platform::OutputDebugLine("[CAOS::UploadOSS]:Upload " + endpoint_text + ":" +
                            UpToZero(param.bucket) + ":" + UpToZero(param.object_name) +
                            (succeeded ? " succeeded" : " failed"));
  return succeeded;
}

std::int32_t UploadTimeoutSeconds(std::uint32_t milliseconds) {
  // Rounds up, in 64 bits so that adding 999 cannot wrap: 1500 ms gives 2 s.
  const std::uint64_t seconds = (static_cast<std::uint64_t>(milliseconds) + 999) / 1000;
  // 0 ms becomes 1 s, because libcurl takes a connect timeout of 0 as its own default.
  if (seconds < 1) return 1;
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(seconds);
}

}  // namespace Zephorama::GAMESERVER
