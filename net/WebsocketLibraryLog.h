#pragma once
// The websocket library's own access and error lines, sent to our runtime log
// at their level instead of to standard output and error. Many of them come
// once per connection, so a burst of connections (refused ones, a scan)
// writes at most one line a second, with the count of the lines held back.
// Included by the .cpp files that define a websocket endpoint only.
#include <websocketpp/logger/levels.hpp>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>

#include "common/LogMessage.h"
#include "common/LogPace.h"

namespace Zephorama::GAMESERVER {

// The runtime log level of a library line: access lines are traces, error
// lines keep their own severity.
template <typename Names>
int WebsocketLibraryLineLevel(websocketpp::log::level channel) {
  using websocketpp::log::elevel;
  constexpr int kTrace = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4, kFatal = 5;
  if constexpr (!std::is_same_v<Names, elevel>) {
    return kTrace;
  } else {
    if (channel & elevel::fatal) return kFatal;
    if (channel & elevel::rerror) return kError;
    if (channel & elevel::warn) return kWarning;
    if (channel & elevel::info) return kInfo;
    if (channel & elevel::library) return kDebug;
    return kTrace;
  }
}

// A logger type for a websocketpp endpoint configuration (alog_type or
// elog_type), with the interface the library expects of its loggers.
template <typename Concurrency, typename Names>
class WebsocketLibraryLog {
 public:
  explicit WebsocketLibraryLog(
      websocketpp::log::channel_type_hint::value = websocketpp::log::channel_type_hint::access) {}
  explicit WebsocketLibraryLog(websocketpp::log::level static_channels,
                               websocketpp::log::channel_type_hint::value = websocketpp::log::channel_type_hint::access)
      : static_channels_(static_channels) {}
  WebsocketLibraryLog(const WebsocketLibraryLog&) = delete;
  WebsocketLibraryLog& operator=(const WebsocketLibraryLog&) = delete;

  // The library's own stream is never written.
  void set_ostream(std::ostream* = nullptr) {}
  void set_channels(websocketpp::log::level channels) {
    if (channels == websocketpp::log::level(0)) {
      dynamic_channels_ = 0;
    } else {
      dynamic_channels_ |= (channels & static_channels_);
    }
  }
  void clear_channels(websocketpp::log::level channels) { dynamic_channels_ &= ~channels; }

  void write(websocketpp::log::level channel, const std::string& message) { write(channel, message.c_str()); }
  void write(websocketpp::log::level channel, const char* message) {
    if (!dynamic_test(channel)) return;
    const int level = WebsocketLibraryLineLevel<Names>(channel);
    const std::optional<std::uint64_t> count = pace_.Admit();
    if (!count) return;
    ZEB_LOG(level) << "websocket library: [" << Names::channel_name(channel) << "] " << message
                   << (*count > 1 ? " (" + std::to_string(*count - 1) + " more library lines since the last)" : "");
  }

  constexpr bool static_test(websocketpp::log::level channel) const { return (channel & static_channels_) != 0; }
  bool dynamic_test(websocketpp::log::level channel) { return (channel & dynamic_channels_) != 0; }

 private:
  const websocketpp::log::level static_channels_ = 0xffffffff;
  std::atomic<websocketpp::log::level> dynamic_channels_{0};
  LogPace pace_;
};

}  // namespace Zephorama::GAMESERVER
