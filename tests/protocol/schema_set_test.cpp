// The closed set of schema files as the program sees it at start-up: every
// file registered in the generated pool under its bare name, imports that
// stay inside the set, and the shape of the in-game, media and statistics
// schemas. Uses the descriptor pool only, no generated header.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// The list is built on the first call and returned by reference, so the begin() and end() taken
// from two separate calls below belong to the same vector.
const std::vector<std::string>& AllSchemaFiles() {
  static const std::vector<std::string> files = {
      "protocol_id_def.proto", "protocol_common.proto", "zeb_indexer.proto",
      "data_report.proto",     "sdk_zeb.proto",         "sdk_zeb_usb_map.proto",
      "GSM_GS.proto",          "GSM_GSD.proto",         "GSM_GAME.proto",
      "GAMEBUSINESS.proto",    "protocol_common_old.proto", "GS_CLIENT.proto",
      "ZEB_SDK.proto",         "driver.proto",          "GSINNER.proto",
      "IGA_IGP.proto",         "JSON_DATA.proto",
  };
  return files;
}

// The pool owns the returned descriptor, so callers never free it. The result is null when no
// linked generated code registered the name, hence the ASSERT_NE checks before use.
const FileDescriptor* Find(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Counts the message itself plus everything nested at any depth: a leaf gives 1, and a message
// with two leaf children gives 3.
int CountMessages(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

// Counts only enums declared inside the message or its nested messages. Enums at file level are
// not reached from here, so the caller has to add them.
int CountEnums(const Descriptor* d) {
  int n = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountEnums(d->nested_type(i));
  return n;
}

std::vector<std::string> TopLevelMessages(const FileDescriptor* f) {
  std::vector<std::string> names;
  for (int i = 0; i < f->message_type_count(); ++i) names.push_back(f->message_type(i)->name());
  return names;
}

TEST(SchemaSet, EverySchemaFileIsRegisteredUnderItsBareName) {
  // Fixes the size of the list itself, so that dropping an entry fails here instead of quietly
  // narrowing the loops that run over it.
  ASSERT_EQ(AllSchemaFiles().size(), 17u);
  for (const auto& name : AllSchemaFiles()) {
    const FileDescriptor* f = Find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->name(), name);
  }
}

TEST(SchemaSet, ImportsStayInsideTheSet) {
  const std::set<std::string> set(AllSchemaFiles().begin(), AllSchemaFiles().end());
  for (const auto& name : AllSchemaFiles()) {
    const FileDescriptor* f = Find(name);
    ASSERT_NE(f, nullptr) << name;
    // Only direct imports are visited. Since each file of the set takes its turn in the outer
    // loop, indirect imports are covered as well.
    for (int i = 0; i < f->dependency_count(); ++i) {
      EXPECT_EQ(set.count(f->dependency(i)->name()), 1u) << name << " imports " << f->dependency(i)->name();
    }
  }
}

// The expected facts of one file. The imports are in declaration order, because they are compared
// as a vector and a mere reordering counts as a difference.
struct FileShape {
  const char* name;
  const char* package;
  FileDescriptor::Syntax syntax;
  std::vector<std::string> imports;
  int messages;  // nested ones counted
  int enums;     // nested ones counted
  size_t descriptor_bytes;  // 0 where no length is fixed
};

TEST(SchemaSet, InGameMediaAndStatisticsFilesHaveTheirShape) {
  const FileShape shapes[] = {
      {"ZEB_SDK.proto", "NUX.PROTOCOLS", FileDescriptor::SYNTAX_PROTO2,
       {"protocol_common_old.proto", "protocol_common.proto", "sdk_zeb.proto"}, 16, 11, 8782},
      {"driver.proto", "NATIVE", FileDescriptor::SYNTAX_PROTO2, {}, 3, 2, 586},
      {"GSINNER.proto", "NUX.PROTOCOLS", FileDescriptor::SYNTAX_PROTO2,
       {"protocol_common_old.proto", "protocol_common.proto", "GS_CLIENT.proto", "ZEB_SDK.proto"}, 40, 3,
       5125},
      {"IGA_IGP.proto", "NUX.PROTOCOLS", FileDescriptor::SYNTAX_PROTO2,
       {"protocol_common_old.proto", "GAMEBUSINESS.proto", "GSINNER.proto", "GSM_GAME.proto",
        "ZEB_SDK.proto"},
       11, 2, 0},
      {"JSON_DATA.proto", "NUX.PROTOCOLS", FileDescriptor::SYNTAX_PROTO3, {}, 10, 0, 0},
  };
  for (const auto& s : shapes) {
    // The trace adds the file name to each failure below, which the plain comparisons would not
    // show. A failed ASSERT still ends the whole test, so later rows are then not checked.
    SCOPED_TRACE(s.name);
    const FileDescriptor* f = Find(s.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), s.package);
    EXPECT_EQ(f->syntax(), s.syntax);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, s.imports);
    int messages = 0;
    // Starts from the file-level enums, which CountEnums cannot see, and the loop adds those
    // inside messages.
    int enums = f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) {
      messages += CountMessages(f->message_type(i));
      enums += CountEnums(f->message_type(i));
    }
    EXPECT_EQ(messages, s.messages);
    EXPECT_EQ(enums, s.enums);
    // The serialized size catches edits that the counts miss, such as a renamed field of another
    // length or an added option. A change that keeps the length, such as field number 1 becoming
    // 3, gets past it. The rows for IGA_IGP.proto and JSON_DATA.proto hold 0 and skip this step.
    if (s.descriptor_bytes != 0) {
      FileDescriptorProto proto;
      f->CopyTo(&proto);
      EXPECT_EQ(proto.ByteSizeLong(), s.descriptor_bytes);
    }
  }
}

// The vectors are compared whole, so a message that is added, removed, renamed or moved fails.
// Nested messages do not appear: ZEB_SDK.proto lists 10 names here against 16 messages in the
// shape test, which leaves 6 nested ones, while driver.proto has 3 in both places and so nests
// none.
TEST(SchemaSet, TopLevelDeclarationOrder) {
  EXPECT_EQ(TopLevelMessages(Find("ZEB_SDK.proto")),
            (std::vector<std::string>{"OneInputOPData", "InputOPData", "IMEStatus", "IMEStatusNotify",
                                      "XInputMSG", "GameCursor", "GameAudioData", "StreamDataPacket",
                                      "VideoDataPacket", "GSStateNotice"}));
  EXPECT_EQ(TopLevelMessages(Find("driver.proto")),
            (std::vector<std::string>{"BONEPOSEDATA", "FACEBSDATA", "AIDATAFORMAT"}));
  EXPECT_EQ(TopLevelMessages(Find("GSINNER.proto")),
            (std::vector<std::string>{
                "BigdataLog", "AudioCfg", "RegisterGameProcess", "SetVideoStreamChannel",
                "SetVideoStreamChannel_R", "GetVideoStreamChannels", "GetVideoStreamChannels_R",
                "GenIFrame", "GenSnapshot", "Snapshot", "ShareSurfaceHandle", "IGAInitCfg", "IGAOutputLog",
                "VideoDeviceDispatchMsg", "VideoStreamChannel", "RenderStatus", "EncoderStatus",
                "CaptureStatus", "InputOPDataInner", "XInputData", "EncodedVideoStream", "GameCursorInner",
                "InputDeviceFeedbackMsg", "QuitWhenNoPlayer", "IGAKickPlayer", "NoInputCheck",
                "GameProcStatus", "GameToWebInner", "GameToClientInner", "ModifyLockGameFPS", "GameDeal",
                "IllegalBehaviourNotify", "GameOpInfo", "GSCfgWebInfo", "UploadInfo", "GsOnlineInfos",
                "PaasConfigInfo"}));
  EXPECT_EQ(TopLevelMessages(Find("IGA_IGP.proto")),
            (std::vector<std::string>{"QueryGameBusinessInner", "QueryGameBusiness_RInner",
                                      "DoGameBusinessInner", "DoGameBusiness_RInner", "GameBusinessMsg",
                                      "ShortVideoNotify", "AllowInputDevice", "IGPLog", "IGPToIGA",
                                      "IGAToIGP", "GameReqNoticeMSG"}));
  EXPECT_EQ(TopLevelMessages(Find("JSON_DATA.proto")),
            (std::vector<std::string>{"BandwidthItem", "BandwidthReportInfo", "WebRTCMetricsItemInt",
                                      "WebRTCMetricsItemFloat", "WebRTCCoreMetrics", "FrameStatis",
                                      "WebRTCVideoSetting", "WebRTCVideoStat", "WebRTCPeerStat",
                                      "GetWebRTCPeerStat"}));
}

}  // namespace
