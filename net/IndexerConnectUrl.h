#pragma once
// The indexer's connect URL: the configured URL with the link token as the
// "x-linkToken" query, and the form of it that log lines may show.
#include <string>

namespace Zephorama::GAMESERVER {

// url + "?" + "x-linkToken=" + the already URL-escaped token (may be empty).
std::string IndexerConnectUrl(const std::string& indexer_url, const std::string& escaped_token);

// The URL with the value of its "x-linkToken" parameter left out.
std::string LoggableConnectUrl(const std::string& url);

// True when `text` begins with `prefix`, compared without letter case.
bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix);

}  // namespace Zephorama::GAMESERVER
