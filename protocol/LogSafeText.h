#pragma once
// Text forms of a protocol message for log lines, with the values of
// credential fields (passwords, keys, tokens, secrets, credentials) replaced
// by "***", nested messages included.
#include <string>

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace Zephorama::GAMESERVER {

// The one-line text form (as ShortDebugString) with credentials masked.
std::string LogSafeText(const google::protobuf::Message& message);

// The multi-line text form (as Utf8DebugString) with credentials masked.
std::string LogSafeMultiLineText(const google::protobuf::Message& message);

// True for a string or bytes field whose name, without case and
// underscores, contains "pass", "pwd", "token", "secret", "credential",
// "accesskey" or "osskey" (object-storage keys).
bool IsCredentialField(const google::protobuf::FieldDescriptor& field);

}  // namespace Zephorama::GAMESERVER
