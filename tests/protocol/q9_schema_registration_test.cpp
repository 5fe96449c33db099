// Registration of the schema files at start-up and their compiled descriptors.
// This file names no generated class of data_report.proto or
// protocol_id_def.proto, and no test of this folder does: finding them here
// shows that every generated file is linked and registered, also those that
// nothing refers to by name.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Returns null when no linked file registered itself under exactly this name, so callers must
// check the result before using it.
const google::protobuf::FileDescriptor* FindFile(const std::string& name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
}

// Lists direct imports in the order the file declares them; imports of imports are not included.
std::vector<std::string> Dependencies(const google::protobuf::FileDescriptor& file) {
  std::vector<std::string> names;
  for (int i = 0; i < file.dependency_count(); ++i) names.push_back(file.dependency(i)->name());
  return names;
}

// The name must match exactly, so a schema compiled with a directory in its path would not be
// found here, and imports of it by bare name would fail as well. The message and enum counts cover
// top-level types only: adding a nested type leaves them unchanged, adding a top-level one means
// updating the table.
TEST(Q9SchemaRegistration, EveryFileIsRegisteredUnderItsBareName) {
  struct Case {
    const char* file;
    const char* package;
    std::vector<std::string> imports;
    int messages;
    int enums;
  };
  const Case cases[] = {
      {"zeb_indexer.proto", "Q9.PROTOCOLS", {"protocol_common.proto"}, 20, 1},
      {"data_report.proto", "Q9.PROTOCOLS", {}, 6, 0},
      {"sdk_zeb.proto", "Q9.PROTOCOLS", {"protocol_common.proto"}, 18, 3},
      {"sdk_zeb_usb_map.proto", "Q9.PROTOCOLS", {"protocol_common.proto"}, 20, 1},
      {"protocol_common.proto", "Q9.PROTOCOLS", {}, 3, 8},
      {"protocol_id_def.proto", "NUX.PROTOCOLS", {}, 0, 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto* file = FindFile(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    EXPECT_EQ(Dependencies(*file), c.imports);
    EXPECT_EQ(file->message_type_count(), c.messages);
    EXPECT_EQ(file->enum_type_count(), c.enums);
    const bool q9 = std::string(c.package) == "Q9.PROTOCOLS";
    // An option that is not set reads as an empty string, which is what the NUX file is expected
    // to give.
    EXPECT_EQ(file->options().go_package(), q9 ? "./;Q9_PROTOCOLS" : "");
  }
}

// A descriptor alone does not allow creating a message by name; that also takes the prototype from
// the generated factory. Nested types are addressed through their parent, as in
// `WebRTCStatisReport.WebRtcConfig`.
TEST(Q9SchemaRegistration, UnreferencedMessagesHaveTheirFactoryPrototypes) {
  for (const char* name :
       {"Q9.PROTOCOLS.DataItemStatisInt", "Q9.PROTOCOLS.DataItemStatisFloat",
        "Q9.PROTOCOLS.WebRTCStatisReport", "Q9.PROTOCOLS.WebRTCStatisReport.WebRtcConfig",
        "Q9.PROTOCOLS.EncoderStatisReport", "Q9.PROTOCOLS.EncoderStatisReport.EncoderVideoConfig",
        "Q9.PROTOCOLS.CaptureStatisReport", "Q9.PROTOCOLS.CaptureStatisReport.CaptureVideoConfig",
        "Q9.PROTOCOLS.FPSLibStatisReport"}) {
    SCOPED_TRACE(name);
    const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(type, nullptr);
    EXPECT_NE(google::protobuf::MessageFactory::generated_factory()->GetPrototype(type), nullptr);
  }
}

// The descriptor is copied back into its protobuf form and measured. An added field, a longer name
// or a new option changes the length and fails the test, while a change that keeps the length,
// such as swapping two one-byte field numbers, passes.
TEST(Q9SchemaRegistration, SerializedDescriptorsHaveTheirCompiledLengths) {
  const std::pair<const char*, size_t> cases[] = {
      {"zeb_indexer.proto", 4781},
      {"data_report.proto", 1883},
      {"sdk_zeb.proto", 2985},
      {"sdk_zeb_usb_map.proto", 5344},
  };
  for (const auto& [name, length] : cases) {
    SCOPED_TRACE(name);
    const auto* file = FindFile(name);
    ASSERT_NE(file, nullptr);
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(proto.SerializeAsString().size(), length);
  }
}

TEST(Q9SchemaRegistration, IdEnumerationsKeepTheirNumbers) {
  const auto* file = FindFile("protocol_id_def.proto");
  ASSERT_NE(file, nullptr);
  int values = 0;
  // Counting across all enums catches an added or removed value anywhere in the file, including
  // the enums that the checks below do not name.
  for (int i = 0; i < file->enum_type_count(); ++i) values += file->enum_type(i)->value_count();
  EXPECT_EQ(values, 258);

  const auto* magic = file->FindEnumTypeByName("MAGIC_NUMBER");
  ASSERT_NE(magic, nullptr);
  ASSERT_EQ(magic->value_count(), 1);
  // The number is taken apart from its lowest byte up: 51, 55, 41, 56 are Q, U, A, V. The letters
  // are thus in the order in which a little-endian machine stores the number.
  const auto flag = static_cast<std::uint32_t>(magic->value(0)->number());
  EXPECT_EQ(flag, 0x56415551u);
  const char letters[] = {static_cast<char>(flag), static_cast<char>(flag >> 8),
                          static_cast<char>(flag >> 16), static_cast<char>(flag >> 24)};
  EXPECT_EQ(std::string(letters, 4), "QUAV");

  // Declaration order is part of the file: the link sides start with 4.
  const auto* sides = file->FindEnumTypeByName("ENUM_LINKSIDE");
  ASSERT_NE(sides, nullptr);
  // `value(i)` counts by position in the declaration, not by number. The first declared value
  // matters because it is the default of an enum field, here 4 and not 0.
  EXPECT_EQ(sides->value(0)->number(), 4);
  EXPECT_EQ(sides->value(9)->name(), "ENUM_LINKID_SDK_ZEB");
  EXPECT_EQ(file->enum_type(0)->name(), "ENUM_TRANS_LAYER_VER");
  EXPECT_EQ(file->enum_type(40)->name(), "MAGIC_NUMBER");
  EXPECT_EQ(file->enum_type(55)->name(), "ENUM_MSG_ZEB_SDK_MA_IME_MINOR");

  struct Id {
    const char* name;
    int number;
  };
  const Id ids[] = {
      {"ENUM_LINKSIDE_ZEB_IDX", 2},
      {"ENUM_MSG_ZEB_IDX_MA_REPORT_MI_HEATBEAT", 0},
      {"ENUM_MSG_ZEB_IDX_MA_SESSION_MI_UPDATE_STREAM", 5},
      {"ENUM_MSG_GS_CLIENT_MA_GAME", 10},
      {"ENUM_MSG_GS_CLIENT_MA_GAME_MI_Client_CMD", 14},
      {"ENUM_MSG_GSM_GS_MA_SYSTEM_CONTROL", 23},
      {"ENUM_MSG_GSM_GS_MA_SYSTEM_CONTROL_MI_START_GAME_V2", 3},
      {"ENUM_LIMIT_PACKAGE_COMMON_LEN", 262144},
      {"ENUM_MSG_ZEB_SDK_MA_IME_MI_NOTIFY", 2},
  };
  for (const auto& id : ids) {
    SCOPED_TRACE(id.name);
    // Protobuf places enum values beside their enum, not inside it, so the full name is the
    // package plus the value name. Value names must therefore be unique across the package.
    const auto* value = file->pool()->FindEnumValueByName(std::string("NUX.PROTOCOLS.") + id.name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number(), id.number);
  }
}

}  // namespace
