/*
 * Builds the parts of a signed OSS object request and sends nothing itself. A parsed endpoint, a
 * bucket and a key give the URL; the date and content type go into the text to sign, and its HMAC
 * becomes the authorization header. The caller must send the same verb, date and content type that
 * were signed, or the service computes another signature. The functions share no state.
 */
#include "net/OssRequest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <cstdio>

namespace Zephorama::GAMESERVER {

namespace {

std::string Lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

bool IsIpv4(std::string_view host) {
  int dots = 0;
  int digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (std::isdigit(static_cast<unsigned char>(c)) && ++digits <= 3) {
      continue;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

// Takes an unsigned char because isalnum is undefined for negative values, which bytes above 127
// could be as plain char.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<OssEndpoint> ParseOssEndpoint(std::string_view endpoint) {
  OssEndpoint parsed;
  parsed.scheme = "http";
  const std::size_t marker = endpoint.find("://");
  if (marker != std::string_view::npos) {
    parsed.scheme = Lower(endpoint.substr(0, marker));
    endpoint.remove_prefix(marker + 3);
  }
  // Cuts off a path after the host; with no slash, find gives npos and substr takes everything.
  std::string_view authority = endpoint.substr(0, endpoint.find('/'));
  if (!authority.empty() && authority.front() == '[') {  // an IPv6 address
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parsed.host = std::string(authority.substr(0, close + 1));
    // The port keeps its leading colon and the host its brackets, so OssObjectUrl can simply
    // append both. "[::1]:8080" splits into "[::1]" and ":8080", and without a port the string is
    // empty.
    parsed.port = std::string(authority.substr(close + 1));
    parsed.host_is_ip = true;
  } else {
    const std::size_t colon = authority.find(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) parsed.port = std::string(authority.substr(colon));
    parsed.host_is_ip = IsIpv4(parsed.host);
  }
  if (parsed.host.empty()) return std::nullopt;
  return parsed;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. Slashes stay,
// keeping the key's folders as path segments: "a b/c" becomes "a%20b/c", the space (0x20) giving
// the digits 2 and 0.
std::string EncodeObjectKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(key.size());
  for (unsigned char c : key) {
    if (IsUnreserved(c) || c == '/') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

std::string OssObjectUrl(const OssEndpoint& endpoint, std::string_view bucket,
                         std::string_view key) {
  std::string url = endpoint.scheme + "://";
  // A bucket name cannot be put in front of an IP address as a subdomain, so there it becomes the
  // first path segment.
  if (endpoint.host_is_ip) {
    url.append(endpoint.host).append(endpoint.port).append("/").append(bucket);
  } else {
    url.append(bucket).append(".").append(endpoint.host).append(endpoint.port);
  }
  return url + "/" + EncodeObjectKey(key);
}

std::string Rfc1123Date(std::int64_t unix_seconds) {
  // Fixed English names, as the HTTP date format requires them whatever the process locale is.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = unix_seconds / 86400;
  std::int64_t second_of_day = unix_seconds % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 gives day 0 and second
  // -1, corrected to day -1 and second 86399, which is Wed, 31 Dec 1969 23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date from a day count (proleptic Gregorian, eras of 400 years).
  const std::int64_t shifted = days + 719468;
  // Days are now counted from 1 March of year 0, and 400 years hold 400 x 365 + 97 = 146097 days.
  // The subtraction for negative values makes the division round down.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t day_of_era = shifted - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year. For 1970-01-01,
  // day_of_era is 135080 and the result is (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Starting the year in March puts the leap day last, and five months from March hold 153 days.
  // Day 306 gives index 10, which below becomes day 1 of month 1.
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // March = 0
  const int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  // January and February belong to the year that began the March before, hence the extra one: 369
  // + 4 x 400 + 1 = 1970.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[weekday], day,
                kMonths[month - 1], static_cast<long long>(year),
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                static_cast<int>(second_of_day % 60));
  return text;
}

std::string OssContentType(std::string_view key) {
  struct Entry {
    const char* extension;
    const char* type;
  };
  static constexpr std::array<Entry, 11> kTypes = {{{"jpg", "image/jpeg"},
                                                    {"jpeg", "image/jpeg"},
                                                    {"png", "image/png"},
                                                    {"gif", "image/gif"},
                                                    {"bmp", "image/bmp"},
                                                    {"txt", "text/plain"},
                                                    {"html", "text/html"},
                                                    {"json", "application/json"},
                                                    {"mp4", "video/mp4"},
                                                    {"h264", "video/h264"},
                                                    {"zip", "application/zip"}}};
  const std::size_t dot = key.rfind('.');
  const std::size_t slash = key.rfind('/');
  // The dot must come after the last slash, so "v1.2/file" has no extension and gets the default
  // type, while "a/photo.JPG" is lowered and matches jpg.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string extension = Lower(key.substr(dot + 1));
    for (const Entry& entry : kTypes) {
      if (extension == entry.extension) return entry.type;
    }
  }
  return "application/octet-stream";
}

// The order and the line breaks are part of what is signed; an empty MD5 still takes up its line.
// The key goes in as it is, not in the percent-encoded form used in the URL.
std::string OssStringToSign(std::string_view verb, std::string_view content_md5,
                            std::string_view content_type, std::string_view date,
                            std::string_view bucket, std::string_view key) {
  std::string text;
  text.append(verb).append("\n").append(content_md5).append("\n");
  text.append(content_type).append("\n").append(date).append("\n");
  text.append("/").append(bucket).append("/").append(key);
  return text;
}

std::string OssAuthorization(std::string_view key_id, std::string_view secret,
                             std::string_view string_to_sign) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(), digest,
       &digest_length);
  // Base64 turns each started group of 3 bytes into 4 characters, plus the zero EVP_EncodeBlock
  // writes but does not count. The 20-byte SHA-1 digest gives 28 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
  std::string header = "OSS ";
  header.append(key_id).append(":");
  header.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_length));
  return header;
}

}  // namespace Zephorama::GAMESERVER
