// Shared checks of the manager and player-client schema tests: hex <-> bytes,
// file facts from the generated pool, declared-order name lists, defaults of
// absent enum fields, and unknown-field round trips of raw bodies.
#pragma once

#include "support/hex.h"
#include "support/parsed_message.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace gsm_client_checks {

using zeb_test::Bytes;
using zeb_test::Hex;

namespace pb = google::protobuf;

// A message type of the generated pool by its name below NUX.PROTOCOLS
// ("StatsReport.StatsData").
inline const pb::Descriptor* MessageType(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName("NUX.PROTOCOLS." + name);
}

// A new message of that type below NUX.PROTOCOLS.
inline std::unique_ptr<pb::Message> NewMessage(const std::string& name) {
  return zeb_test::NewMessage("NUX.PROTOCOLS." + name);
}

struct FileFacts {
  const char* file;
  std::vector<std::string> imports;
  std::vector<std::string> messages;  // top level, declaration order
  std::vector<std::string> enums;     // top level, declaration order
  int all_messages;                   // nested ones counted
  int all_enums;
};

inline void CountNested(const pb::Descriptor* type, int* messages, int* enums) {
  ++*messages;
  *enums += type->enum_type_count();
  for (int i = 0; i < type->nested_type_count(); ++i) CountNested(type->nested_type(i), messages, enums);
}

// Every message of the file has a generated class registered with the
// factory, whose prototype reports this very descriptor.
inline void ExpectGeneratedClasses(const pb::Descriptor* type) {
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
  ASSERT_NE(prototype, nullptr) << type->full_name();
  EXPECT_EQ(prototype->GetDescriptor(), type) << type->full_name();
  for (int i = 0; i < type->nested_type_count(); ++i) ExpectGeneratedClasses(type->nested_type(i));
}

inline void ExpectFileFacts(const FileFacts& facts) {
  SCOPED_TRACE(facts.file);
  const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(facts.file);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->package(), "NUX.PROTOCOLS");
  std::vector<std::string> imports, messages, enums;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  EXPECT_EQ(imports, facts.imports);
  EXPECT_EQ(messages, facts.messages);
  EXPECT_EQ(enums, facts.enums);
  int all_messages = 0, all_enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    CountNested(file->message_type(i), &all_messages, &all_enums);
    ExpectGeneratedClasses(file->message_type(i));
  }
  EXPECT_EQ(all_messages, facts.all_messages);
  EXPECT_EQ(all_enums, facts.all_enums);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
}

// Calls visit(field) for every field of every message of the file.
template <typename Visit>
void ForEachField(const pb::Descriptor* type, Visit visit) {
  for (int i = 0; i < type->field_count(); ++i) visit(type->field(i));
  for (int i = 0; i < type->nested_type_count(); ++i) ForEachField(type->nested_type(i), visit);
}

template <typename Visit>
void ForEachField(const std::string& file_name, Visit visit) {
  const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(file_name);
  ASSERT_NE(file, nullptr) << file_name;
  for (int i = 0; i < file->message_type_count(); ++i) ForEachField(file->message_type(i), visit);
}

template <typename Visit>
void ForEachMessage(const pb::Descriptor* type, Visit visit) {
  visit(type);
  for (int i = 0; i < type->nested_type_count(); ++i) ForEachMessage(type->nested_type(i), visit);
}

// An absent enum field reads the number given, also after Clear().
struct EnumDefaultCase {
  const char* message;
  const char* field;
  int reads;
};

inline void ExpectEnumDefault(const EnumDefaultCase& c) {
  SCOPED_TRACE(std::string(c.message) + "." + c.field);
  std::unique_ptr<pb::Message> m = NewMessage(c.message);
  ASSERT_NE(m, nullptr);
  const pb::FieldDescriptor* field = m->GetDescriptor()->FindFieldByName(c.field);
  ASSERT_NE(field, nullptr);
  ASSERT_EQ(field->type(), pb::FieldDescriptor::TYPE_ENUM);
  const pb::Reflection* r = m->GetReflection();
  EXPECT_FALSE(r->HasField(*m, field));
  EXPECT_EQ(r->GetEnumValue(*m, field), c.reads);
  EXPECT_EQ(m->ByteSizeLong(), 0u);
  // Set to the last declared value, then clear the whole message.
  const pb::EnumDescriptor* type = field->enum_type();
  r->SetEnumValue(m.get(), field, type->value(type->value_count() - 1)->number());
  EXPECT_TRUE(r->HasField(*m, field));
  m->Clear();
  EXPECT_FALSE(r->HasField(*m, field));
  EXPECT_EQ(r->GetEnumValue(*m, field), c.reads);
}

// A raw body whose value of field `number` the message keeps among its
// unknown fields; serialising writes the known fields, then that value.
struct UnknownCase {
  const char* message;
  int number;        // the field number that lands among the unknown fields
  const char* body;  // hex, as received
  const char* out;   // hex, as written back
};

inline void ExpectKeptAsUnknown(const UnknownCase& c) {
  SCOPED_TRACE(std::string(c.message) + " field " + std::to_string(c.number) + " body " + c.body);
  std::unique_ptr<pb::Message> m = NewMessage(c.message);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->ParseFromString(Bytes(c.body)));
  const pb::Reflection* r = m->GetReflection();
  const pb::FieldDescriptor* field = m->GetDescriptor()->FindFieldByNumber(c.number);
  if (field != nullptr && !field->is_repeated()) {
    EXPECT_FALSE(r->HasField(*m, field));
  }
  const pb::UnknownFieldSet& unknown = r->GetUnknownFields(*m);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), c.number);
  EXPECT_EQ(Hex(m->SerializeAsString()), Hex(Bytes(c.out)));
}

// Collects the protobuf library's log lines while alive.
class LibraryLogCapture {
 public:
  LibraryLogCapture() {
    Lines().clear();
    previous_ = pb::SetLogHandler(&LibraryLogCapture::Handle);
  }
  ~LibraryLogCapture() { pb::SetLogHandler(previous_); }
  LibraryLogCapture(const LibraryLogCapture&) = delete;
  LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  static void Handle(pb::LogLevel, const char*, int, const std::string& message) {
    Lines().push_back(message);
  }
  pb::LogHandler* previous_ = nullptr;
};

}  // namespace gsm_client_checks
