/*
 * Builds the connect URL by plain concatenation and blanks the token value in a copy for logging;
 * both use kTokenKey, so the key written is the key searched for.
 */
#include "net/IndexerConnectUrl.h"

#include <cctype>

namespace Zephorama::GAMESERVER {

namespace {

constexpr const char* kTokenKey = "x-linkToken=";

}  // namespace

std::string IndexerConnectUrl(const std::string& indexer_url, const std::string& escaped_token) {
  return indexer_url + "?" + kTokenKey + escaped_token;
}

std::string LoggableConnectUrl(const std::string& url) {
  const std::string key = kTokenKey;
  std::string shown = url;
  // Searching resumes after the key, so repeated keys are handled too and the loop ends.
  for (std::size_t at = shown.find(key); at != std::string::npos; at = shown.find(key, at + key.size())) {
    const std::size_t begin = at + key.size();
    const std::size_t end = shown.find_first_of("&#", begin);
    // Erases up to the next "&" or "#", or to the end: "?x-linkToken=abc&v=1" becomes
    // "?x-linkToken=&v=1".
    shown.erase(begin, (end == std::string::npos ? shown.size() : end) - begin);
  }
  return shown;
}

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace Zephorama::GAMESERVER
