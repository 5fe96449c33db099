/*
 * Tests the loading of a message-SDK library and the messages sent through it. CDLLImport is
 * checked alone for opening a file and finding exports; CMsgSDKManager is then driven through
 * Init, SendMsg and Release. A loopback library hands each message back to an Inbox, and a second
 * library without the destroy export covers the failing start. The Inbox has to outlive the
 * manager that holds its handler.
 */
#include "net/CMsgSDKManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "net/CDLLImport.h"

namespace {

using CLOUD_MSGSDK::logLevel;
using Zephorama::GAMESERVER::CDLLImport;
using Zephorama::GAMESERVER::CMsgSDKManager;

const std::string kLoopbackLibrary = ZEB_MSG_SDK_LOOPBACK_PATH;
const std::string kMissingDestroyLibrary = ZEB_MSG_SDK_MISSING_DESTROY_PATH;

// Collects what the library delivers, copying the bytes during the call.
struct Inbox {
  std::mutex lock;
  std::vector<std::string> messages;

  // The handler keeps a pointer to this Inbox, so tests declare the Inbox before the manager:
  // locals are destroyed in reverse order, and the manager goes first.
  CMsgSDKManager::MessageHandler Handler() {
    return [this](const std::uint8_t* data, std::uint32_t length) {
      std::lock_guard<std::mutex> guard(lock);
      messages.emplace_back(reinterpret_cast<const char*>(data), length);
    };
  }
};

TEST(MsgSdkLibrary, LoadsOnlyByAbsolutePathAndFindsTheExports) {
  CDLLImport library;
  // A bare file name would leave the choice of file to the loader's search path, so it is refused
  // even though the same library loads by its full path below.
  EXPECT_FALSE(library.Load(std::filesystem::path(kLoopbackLibrary).filename().string()));
  EXPECT_EQ(library.GetProc(kMsgSdkCreateExport), nullptr);

  ASSERT_TRUE(library.Load(kLoopbackLibrary));
  EXPECT_NE(library.GetProc(kMsgSdkCreateExport), nullptr);
  EXPECT_NE(library.GetProc(kMsgSdkDestroyExport), nullptr);
  EXPECT_EQ(library.GetProc("NoSuchExport"), nullptr);
  library.FreeDll();
  EXPECT_EQ(library.GetProc(kMsgSdkCreateExport), nullptr);
}

TEST(MsgSdkManager, LibraryIsLookedForBesideTheExecutable) {
  const std::filesystem::path path = CMsgSDKManager::DefaultLibraryPath();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "msg_sdk_host_x86.so");
}

TEST(MsgSdkManager, MessagesRoundTripThroughTheLoopbackLibrary) {
  Inbox inbox;
  CMsgSDKManager manager(kLoopbackLibrary);
  ASSERT_EQ(manager.Init(inbox.Handler()), 0);

  // The explicit length of 4 keeps the bytes after the embedded zero; without it the string would
  // end after "a".
  const std::string binary("a\0b\xff", 4);
  EXPECT_EQ(manager.SendMsg(binary.data(), static_cast<std::int32_t>(binary.size())), 0);
  EXPECT_EQ(manager.SendMsg("", 0), 0);  // an empty message arrives as (data, 0)
  // A negative length has to be caught while it is still signed: as the unsigned length that
  // handlers receive, -1 would read as 4294967295.
  EXPECT_EQ(manager.SendMsg("x", -1), CMsgSDKManager::kFailure);  // refused, nothing sent
  EXPECT_EQ(manager.SendMsg("x", INT32_MIN), CMsgSDKManager::kFailure);

  // There is no wait before the comparison, so the test relies on the loopback library delivering
  // within SendMsg().
  std::lock_guard<std::mutex> guard(inbox.lock);
  EXPECT_EQ(inbox.messages, (std::vector<std::string>{binary, ""}));
}

TEST(MsgSdkManager, ReleaseDestroysTheInstanceOnceAndStopsSending) {
  Inbox inbox;
  CMsgSDKManager manager(kLoopbackLibrary);
  ASSERT_EQ(manager.Init(inbox.Handler()), 0);
  manager.Release();
  manager.Release();
  EXPECT_EQ(manager.SendMsg("late", 4), CMsgSDKManager::kFailure);
  std::lock_guard<std::mutex> guard(inbox.lock);
  EXPECT_TRUE(inbox.messages.empty());
}

TEST(MsgSdkManager, WithoutTheLibraryInitFailsAndNothingIsSent) {
  CMsgSDKManager absent("/nonexistent/msg_sdk_host_x86.so");
  EXPECT_EQ(absent.SendMsg("early", 5), CMsgSDKManager::kFailure);  // before Init
  // The temporary Inbox is gone after this statement, which is fine because a failed Init leaves
  // nothing that could call its handler.
  EXPECT_EQ(absent.Init(Inbox().Handler()), CMsgSDKManager::kFailure);
  EXPECT_EQ(absent.SendMsg("x", 1), CMsgSDKManager::kFailure);
  absent.Release();
}

TEST(MsgSdkManager, MissingDestroyExportFailsInitBeforeCreatingAnInstance) {
  CMsgSDKManager manager(kMissingDestroyLibrary);
  EXPECT_EQ(manager.Init(Inbox().Handler()), CMsgSDKManager::kFailure);
  EXPECT_EQ(manager.SendMsg("x", 1), CMsgSDKManager::kFailure);
  manager.Release();  // nothing to destroy

  CDLLImport probe;  // the same library, loaded once more: its counter is shared
  ASSERT_TRUE(probe.Load(kMissingDestroyLibrary));
  // The cast must match the export's real signature, since a looked-up address carries no type.
  // The export has C linkage, so its plain name finds it.
  auto create_calls = reinterpret_cast<int (*)()>(probe.GetProc("MissingDestroyCreateCalls"));
  ASSERT_NE(create_calls, nullptr);
  EXPECT_EQ(create_calls(), 0);
}

TEST(MsgSdkManager, LibraryLogLevelsMapOntoTheRuntimeLog) {
  struct LevelCase {
    std::uint32_t library;
    std::optional<int> runtime;
  };
  // Levels 0 to 2 share runtime level 2, 3 and 4 keep their number, and higher values give no
  // level. The largest value would pass for -1 in a signed comparison, so it guards the upper
  // bound.
  const LevelCase cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {5, std::nullopt},
                             {7, std::nullopt}, {0xFFFFFFFFu, std::nullopt}};
  for (const LevelCase& c : cases) {
    EXPECT_EQ(CMsgSDKManager::RuntimeLevelFor(static_cast<logLevel>(c.library)), c.runtime) << c.library;
  }
}

}  // namespace
