/*
 * Wraps libcurl's global set-up and clean-up, which belong together as a pair.
 */
#include "net/AosGlobal.h"

#include <curl/curl.h>

namespace Zephorama::GAMESERVER {

bool AosGlobalInit() { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }

void AosGlobalDeinit() { curl_global_cleanup(); }

}  // namespace Zephorama::GAMESERVER
