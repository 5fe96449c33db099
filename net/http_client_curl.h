#pragma once
// The program's HTTP client. Every request runs on a transfer handle of its
// own, made at the start of the call and released at its end, so one object
// may serve several threads at once. Results are libcurl result codes (0
// success; 2 when no transfer handle could be made and nothing was sent).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace Zephorama::GAMESERVER {

class http_client_curl {
 public:
  using Field = std::pair<std::string, std::string>;  // multipart part name, value

  // Whether libcurl's trace of each transfer goes to the debug output.
  enum class Trace { kQuiet, kVerbose };
  // With kVerify, TLS peer and host checks run against the CA file when one
  // is given, else against the system's trust store; with kLibraryDefaults
  // libcurl's defaults apply, which check too.
  enum class PeerCheck { kLibraryDefaults, kVerify };

  // Time-outs in milliseconds (0: none).
  http_client_curl(std::int32_t connect_timeout_ms, std::int32_t timeout_ms, Trace trace,
                   PeerCheck peer_check, std::string ca_path);
  // The form every report and player link of the agent uses: quiet, TLS
  // peers checked against the system's trust store.
  static http_client_curl Verifying(std::int32_t connect_timeout_ms, std::int32_t timeout_ms);

  std::int32_t get(const std::string& url, std::string& response) const;

  // Each entry goes out as the line name + ":" + value.
  std::int32_t get_with_headers(const std::string& url,
                                const std::map<std::string, std::string>& headers,
                                std::string& response) const;

  // Multipart POST: the JPEG as part "upload" (when bytes are given), then the
  // fields, then "submit" = "Submit".
  std::int32_t upload_image(const std::string& url, const Field* fields, std::size_t field_count,
                            const unsigned char* image, std::size_t image_length,
                            std::string& response) const;

  // Multipart POST: the file as part "upload" (when a path is given), then the
  // fields, then "submit" = "Submit". A non-zero limit caps the upload speed
  // in KiB per second.
  std::int32_t post_file(const std::string& url, const Field* fields, std::size_t field_count,
                         const std::optional<std::string>& file_path, std::string& response,
                         std::uint32_t send_limit_kib) const;

  std::int32_t post_json(const std::string& url, const std::string& json,
                         std::string& response) const;

  // URL-encodes the text (every byte but letters, digits and "-._~" becomes
  // %XX). `escaped` is left unchanged when no handle can be made.
  void escape(const std::string& text, std::string& escaped) const;

 private:
  class Transfer;

  bool verbose_;
  std::int32_t connect_timeout_ms_;
  std::int32_t timeout_ms_;
  bool verify_;
  std::string ca_path_;
};

}  // namespace Zephorama::GAMESERVER
