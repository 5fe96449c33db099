/*
 * Turns the descriptors that the linked generated code has registered into indented text.
 * SchemaListing looks each name up in the generated pool and passes the descriptor to ListFile,
 * which writes the file facts and then goes down through ListEnum, ListMessage and ListField. They
 * append to one shared stream, and the indent string handed down carries the nesting depth.
 * Nothing is sorted: output follows descriptor index order, so moving a declaration changes the
 * text just as editing one does.
 */
#include "schema_listing.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <sstream>

namespace zeb_test {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptor;

// Quotes a default text so that any byte stays on one line.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  // The loop variable is unsigned so that byte 0xff compares as 255 and prints as \xff, not as a
  // sign-extended ffffffff.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A proto3 field written without a label also reports LABEL_OPTIONAL, so it is listed as
// "optional".
const char* LabelText(const FieldDescriptor& field) {
  switch (field.label()) {
    case FieldDescriptor::LABEL_REQUIRED:
      return "required";
    case FieldDescriptor::LABEL_REPEATED:
      return "repeated";
    case FieldDescriptor::LABEL_OPTIONAL:
      break;
  }
  return "optional";
}

// For messages, groups and enums the kind alone would read the same after a field is pointed at
// another type, so the target's full name is added.
std::string TypeText(const FieldDescriptor& field) {
  std::string text = field.type_name();
  if (field.type() == FieldDescriptor::TYPE_MESSAGE || field.type() == FieldDescriptor::TYPE_GROUP) {
    text += " " + field.message_type()->full_name();
  } else if (field.type() == FieldDescriptor::TYPE_ENUM) {
    text += " " + field.enum_type()->full_name();
  }
  return text;
}

// The declared default in its schema text form (enum value name, number,
// quoted string); empty when the field declares none.
std::string DefaultText(const FieldDescriptor& field) {
  if (!field.has_default_value()) return {};
  FieldDescriptorProto proto;
  // CopyTo renders the default as text whatever the field's type, which spares a switch over the
  // C++ types.
  field.CopyTo(&proto);
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING) return Quoted(proto.default_value());
  return proto.default_value();
}

void ListField(const FieldDescriptor& field, const std::string& indent, std::ostream& out) {
  out << indent << "field " << field.number() << " " << field.name() << ": " << LabelText(field)
      << " " << TypeText(field);
  const std::string default_text = DefaultText(field);
  // A declared empty string arrives here as two quote characters, so it is still printed; only a
  // field without a default gives empty text.
  if (!default_text.empty()) out << " default=" << default_text;
  if (field.is_packed()) out << " packed";
  // real_containing_oneof skips the synthetic oneof that a proto3 "optional" field gets.
  if (field.real_containing_oneof() != nullptr) out << " oneof=" << field.real_containing_oneof()->name();
  out << "\n";
}

void ListEnum(const EnumDescriptor& e, const std::string& indent, std::ostream& out) {
  out << indent << "enum " << e.full_name() << "\n";
  for (int i = 0; i < e.value_count(); ++i) {
    out << indent << "  value " << e.value(i)->name() << " = " << e.value(i)->number() << "\n";
  }
}

void ListMessage(const Descriptor& m, const std::string& indent, std::ostream& out) {
  out << indent << "message " << m.full_name() << "\n";
  const std::string inner = indent + "  ";
  for (int i = 0; i < m.field_count(); ++i) ListField(*m.field(i), inner, out);
  for (int i = 0; i < m.extension_count(); ++i) {
    out << inner << "extends " << m.extension(i)->containing_type()->full_name() << " with ";
    // The indent is empty because the "extends" prefix has already started the line.
    ListField(*m.extension(i), "", out);
  }
  for (int i = 0; i < m.enum_type_count(); ++i) ListEnum(*m.enum_type(i), inner, out);
  for (int i = 0; i < m.nested_type_count(); ++i) ListMessage(*m.nested_type(i), inner, out);
}

void ListFile(const FileDescriptor& f, std::ostream& out) {
  out << "file " << f.name() << "\n";
  out << "  syntax " << FileDescriptor::SyntaxName(f.syntax()) << "\n";
  out << "  package " << f.package() << "\n";
  for (int i = 0; i < f.dependency_count(); ++i) out << "  import " << f.dependency(i)->name() << "\n";
  for (int i = 0; i < f.enum_type_count(); ++i) ListEnum(*f.enum_type(i), "  ", out);
  for (int i = 0; i < f.message_type_count(); ++i) ListMessage(*f.message_type(i), "  ", out);
  for (int i = 0; i < f.extension_count(); ++i) {
    out << "  extends " << f.extension(i)->containing_type()->full_name() << " with ";
    ListField(*f.extension(i), "", out);
  }
}

}  // namespace

std::string SchemaListing(const std::vector<std::string>& file_names) {
  std::ostringstream out;
  for (const auto& name : file_names) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(name);
    if (f == nullptr) {
      out << "file " << name << " MISSING\n";
      // Carrying on after a missing name lets one listing show each absent file.
      continue;
    }
    ListFile(*f, out);
  }
  return out.str();
}

}  // namespace zeb_test
