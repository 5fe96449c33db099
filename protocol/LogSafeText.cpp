#include "protocol/LogSafeText.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cctype>
#include <memory>
#include <vector>

namespace Zephorama::GAMESERVER {

namespace {

constexpr const char* kMask = "***";
constexpr const char* kCredentialWords[] = {"pass", "pwd", "token", "secret", "credential", "accesskey",
                                             "osskey"};

std::string FoldedName(const std::string& name) {
  std::string folded;
  for (char c : name) {
    if (c != '_') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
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

void MaskNested(google::protobuf::Message& message, const google::protobuf::FieldDescriptor& field);

// Masks the present credential fields of `message` and of every message
// below it.
void MaskCredentials(google::protobuf::Message& message) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);  // present fields only
  for (const auto* field : fields) {
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      MaskNested(message, *field);
    } else if (IsCredentialField(*field)) {
      MaskField(message, *field);
    }
  }
}

void MaskNested(google::protobuf::Message& message, const google::protobuf::FieldDescriptor& field) {
  const auto* reflection = message.GetReflection();
  if (!field.is_repeated()) {
    MaskCredentials(*reflection->MutableMessage(&message, &field));
    return;
  }
  for (int i = 0; i < reflection->FieldSize(message, &field); ++i) {
    MaskCredentials(*reflection->MutableRepeatedMessage(&message, &field, i));
  }
}

std::unique_ptr<google::protobuf::Message> MaskedCopy(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  MaskCredentials(*copy);
  return copy;
}

}  // namespace

bool IsCredentialField(const google::protobuf::FieldDescriptor& field) {
  if (field.cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) return false;
  const std::string folded = FoldedName(field.name());
  for (const char* word : kCredentialWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string LogSafeText(const google::protobuf::Message& message) {
  return MaskedCopy(message)->ShortDebugString();
}

std::string LogSafeMultiLineText(const google::protobuf::Message& message) {
  return MaskedCopy(message)->Utf8DebugString();
}

}  // namespace Zephorama::GAMESERVER
