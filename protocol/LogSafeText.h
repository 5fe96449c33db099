#pragma once
// Text forms of a protocol message for log lines, with the values of
// credential fields (passwords, keys, tokens, secrets, credentials) replaced
// by "***", nested messages included. Other texts that may carry secrets are
// masked too: the ICE password line of an SDP ("a=ice-pwd:***"), the query
// string of a URL ("?***", it may hold a signature), and the raw bytes of
// fields the schema does not know.
#include <cstddef>
#include <initializer_list>
#include <string>

#include "common/PeerTextLog.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace Zephorama::GAMESERVER {

// String values are cut to kLogFieldLimit and whole text forms to
// kLogTextLimit (common/PeerTextLog.h).

// The one-line text form (as ShortDebugString) with credentials masked and
// string values cut to `field_limit` bytes.
std::string LogSafeText(const google::protobuf::Message& message, std::size_t field_limit = kLogFieldLimit);

// A player's message on a line written for each of its frames: the one-line
// form with credentials masked, each text cut to kLogPeerFieldLimit bytes and
// the whole to kLogPeerLineLimit; the top-level string fields named in
// `payloads` (a payload for the game, an SDP) show only their size and kind
// ("<61452 bytes, ascii>").
std::string LogPeerText(const google::protobuf::Message& message,
                        std::initializer_list<const char*> payloads = {});

// The multi-line text form (as Utf8DebugString) with credentials masked and
// string values cut to kLogFieldLimit bytes.
std::string LogSafeMultiLineText(const google::protobuf::Message& message);

// True for a string or bytes field whose name, without case and
// underscores, contains "pass", "pwd", "token", "secret", "credential",
// "accesskey" or "osskey" (object-storage keys).
bool IsCredentialField(const google::protobuf::FieldDescriptor& field);

// The text of a non-credential string field as a log line may show it: the
// ICE password of SDP lines masked, and, for a URL (a field whose name holds
// "url", or a text that starts with a scheme and "://"), its query string.
std::string LogSafeFieldText(const google::protobuf::FieldDescriptor& field, const std::string& value);

}  // namespace Zephorama::GAMESERVER
