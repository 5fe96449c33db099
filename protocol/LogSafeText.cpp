/*
 * Builds log text from a copy of the message, so the caller's message stays unchanged.
 * MaskCredentials walks the copy's present fields and calls itself through MaskNested for messages
 * below: credential strings become the mask, other strings pass through LogSafeFieldText and are
 * cut, and unknown length-delimited values are masked. The copy is then printed and the whole text
 * is cut once more. LogPeerText first swaps the named payloads for a note of their size and kind.
 */
#include "protocol/LogSafeText.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cctype>
#include <memory>
#include <vector>

namespace Zephorama::GAMESERVER {

namespace {

constexpr const char* kMask = "***";
// Compared with names that FoldedName has already changed, so a new entry must be lower case and
// without underscores or it can never match.
constexpr const char* kCredentialWords[] = {"pass", "pwd", "token", "secret", "credential", "accesskey",
                                             "osskey"};

std::string FoldedName(const std::string& name) {
  std::string folded;
  for (char c : name) {
    // Both "access_key" and "AccessKey" become "accesskey". The cast to unsigned char is needed
    // because std::tolower is undefined for negative values other than EOF.
    if (c != '_') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

constexpr const char* kIcePassword = "a=ice-pwd:";

// Every "a=ice-pwd:" value, up to the end of its line, becomes the mask.
std::string MaskIcePasswords(std::string text) {
  const std::string marker = kIcePassword;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    const std::size_t begin = at + marker.size();
    const std::size_t end = text.find_first_of("\r\n", begin);
    // The line ending is kept: "a=ice-pwd:abc\r\nm=audio" becomes "a=ice-pwd:***\r\nm=audio". A
    // value with no line ending is masked to the end of the text.
    text.replace(begin, (end == std::string::npos ? text.size() : end) - begin, kMask);
    // The 3 is the length of kMask and must change with it. Moving past the mask is what ends the
    // loop, as the marker stays in the text and would otherwise be found again.
    at = begin + 3;
  }
  return text;
}

bool StartsWithScheme(const std::string& text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string::npos || separator == 0) return false;
  for (std::size_t i = 0; i < separator; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string MaskQuery(const std::string& url) {
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return url;
  const std::size_t fragment = url.find('#', question);
  std::string masked = url.substr(0, question + 1) + kMask;
  if (fragment != std::string::npos) masked += url.substr(fragment);
  return masked;
}

// Length-delimited values of unknown fields (possibly nested in groups)
// become the mask; numbers stay.
void MaskUnknownFields(google::protobuf::UnknownFieldSet& fields) {
  for (int i = 0; i < fields.field_count(); ++i) {
    google::protobuf::UnknownField& field = *fields.mutable_field(i);
    // Strings, bytes and nested messages share this wire type and cannot be told apart without the
    // schema, so the whole value is masked. A group arrives already split into fields and is
    // walked instead.
    if (field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      *field.mutable_length_delimited() = kMask;
    } else if (field.type() == google::protobuf::UnknownField::TYPE_GROUP) {
      MaskUnknownFields(*field.mutable_group());
    }
  }
}

void MaskFieldTexts(google::protobuf::Message& message, const google::protobuf::FieldDescriptor& field,
                    std::size_t limit) {
  const auto* reflection = message.GetReflection();
  if (!field.is_repeated()) {
    const std::string value = reflection->GetString(message, &field);
    // Masking runs on the full value and the cut comes after it, so the limit applies to the text
    // that will be shown.
    const std::string shown = LogCutText(LogSafeFieldText(field, value), limit);
    if (shown != value) reflection->SetString(&message, &field, shown);
    return;
  }
  for (int i = 0; i < reflection->FieldSize(message, &field); ++i) {
    const std::string value = reflection->GetRepeatedString(message, &field, i);
    const std::string shown = LogCutText(LogSafeFieldText(field, value), limit);
    if (shown != value) reflection->SetRepeatedString(&message, &field, i, shown);
  }
}

void MaskField(google::protobuf::Message& message, const google::protobuf::FieldDescriptor& field) {
  const auto* reflection = message.GetReflection();
  if (!field.is_repeated()) {
    reflection->SetString(&message, &field, kMask);
    return;
  }
  for (int i = 0; i < reflection->FieldSize(message, &field); ++i) {
    reflection->SetRepeatedString(&message, &field, i, kMask);
  }
}

// Declared ahead because MaskCredentials and MaskNested call each other, once for each level of
// nesting.
void MaskNested(google::protobuf::Message& message, const google::protobuf::FieldDescriptor& field,
                std::size_t limit);

// Masks the present credential fields of `message` and of every message
// below it, and cuts the other texts to `limit` bytes.
void MaskCredentials(google::protobuf::Message& message, std::size_t limit) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // The list holds field descriptors, not values, so it stays valid while the loop rewrites the
  // fields. Absent fields are not visited and so do not appear in the output as masks.
  message.GetReflection()->ListFields(message, &fields);  // present fields only
  for (const auto* field : fields) {
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      MaskNested(message, *field, limit);
    } else if (IsCredentialField(*field)) {
      MaskField(message, *field);
    } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
      MaskFieldTexts(message, *field, limit);
    }
  }
  // Runs at every level, since MaskNested brings each message below back through this function.
  MaskUnknownFields(*message.GetReflection()->MutableUnknownFields(&message));
}

void MaskNested(google::protobuf::Message& message, const google::protobuf::FieldDescriptor& field,
                std::size_t limit) {
  const auto* reflection = message.GetReflection();
  if (!field.is_repeated()) {
    MaskCredentials(*reflection->MutableMessage(&message, &field), limit);
    return;
  }
  for (int i = 0; i < reflection->FieldSize(message, &field); ++i) {
    MaskCredentials(*reflection->MutableRepeatedMessage(&message, &field, i), limit);
  }
}

std::unique_ptr<google::protobuf::Message> MaskedCopy(const google::protobuf::Message& message, std::size_t limit) {
  // New gives an empty message of the same concrete type, owned by the caller, so this works
  // without knowing which message it is.
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  MaskCredentials(*copy, limit);
  return copy;
}

}  // namespace

bool IsCredentialField(const google::protobuf::FieldDescriptor& field) {
  // This C++ type covers both string and bytes fields. A number is never a credential here,
  // whatever its name, and MaskField relies on that when it sets a string.
  if (field.cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) return false;
  const std::string folded = FoldedName(field.name());
  for (const char* word : kCredentialWords) {
    // Matches anywhere in the name: "user_password" folds to "userpassword", which contains
    // "pass".
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string LogSafeFieldText(const google::protobuf::FieldDescriptor& field, const std::string& value) {
  std::string shown = MaskIcePasswords(value);
  // Either sign is enough. A field named "icon_url" that holds "/a?b=1" has no scheme but still
  // becomes "/a?***".
  if (FoldedName(field.name()).find("url") != std::string::npos || StartsWithScheme(shown)) {
    shown = MaskQuery(shown);
  }
  return shown;
}

std::string LogSafeText(const google::protobuf::Message& message, std::size_t field_limit) {
  // Two limits apply in turn: `field_limit` to each string value in the copy, then kLogTextLimit
  // to the printed whole.
  return LogCutText(MaskedCopy(message, field_limit)->ShortDebugString(), kLogTextLimit);
}

std::string LogPeerText(const google::protobuf::Message& message, std::initializer_list<const char*> payloads) {
  std::unique_ptr<google::protobuf::Message> shown(message.New());
  shown->CopyFrom(message);
  const auto* reflection = shown->GetReflection();
  for (const char* name : payloads) {
    const auto* field = shown->GetDescriptor()->FindFieldByName(name);
    // Names the message type lacks are skipped, as are repeated and non-string fields, which
    // SetString does not accept. An absent field is skipped too, since setting it would make it
    // appear in the log as present.
    if (field == nullptr || field->is_repeated() ||
        field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING ||
        !reflection->HasField(*shown, field)) {
      continue;
    }
    reflection->SetString(shown.get(), field, "<" + TextKind(reflection->GetString(*shown, field)) + ">");
  }
  // Comes after the payloads are replaced, so it sees only their short notes. A payload whose name
  // also marks it as a credential therefore ends up as the mask.
  MaskCredentials(*shown, kLogPeerFieldLimit);
  return LogCutText(shown->ShortDebugString(), kLogPeerLineLimit);
}

std::string LogSafeMultiLineText(const google::protobuf::Message& message) {
  // Utf8DebugString keeps valid UTF-8 readable, where ShortDebugString writes such bytes as
  // escapes.
  return LogCutText(MaskedCopy(message, kLogFieldLimit)->Utf8DebugString(), kLogTextLimit);
}

}  // namespace Zephorama::GAMESERVER
