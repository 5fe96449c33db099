/*
 * Tests the channel through which another process hands URLs to the agent. A shared block holds a
 * four-byte length, low byte first, followed by the URL; the event named by read_lock_name says
 * that a block is ready, and the one named by write_lock_name acknowledges it. The channel waits
 * in the background and passes each block to a callback, which here collects the URLs under a
 * mutex. The writer's side is played by a child program or by the test itself, opening the same
 * names.
 */
#include "net/CShareMemChannel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "platform/clean_exit_names.h"
#include "platform/named_event.h"
#include "platform/process_spawn.h"
#include "platform/shared_memory.h"

namespace {

namespace zp = Zephorama::platform;
using Zephorama::GAMESERVER::CShareMemChannel;
using Zephorama::GAMESERVER::ShareMemChannelCfg;
using zeb_test::WaitUntil;

// Leaves 1020 bytes for the URL after the four-byte length.
constexpr std::size_t kBlockSize = 1024;

void WriteLengthWord(unsigned char* block, std::int32_t length) {
  // Shifting the unsigned value is well defined for negative lengths too and gives the same bytes
  // on any machine: 1020 is stored as FC 03 00 00.
  const auto value = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(value >> (8 * i));
}

TEST(UrlBlock, OnlyLengthsInsideTheBlockAreRead) {
  std::vector<unsigned char> block(kBlockSize, 'u');
  struct LengthCase {
    std::int32_t length;
    std::size_t view_size;
    bool readable;
  };
  // A readable length runs from 1 to the view size less 4: 1020 fits in 1024 and 8 fits in 12, but
  // 1021 and 9 are one too many. A view of 3 bytes cannot even hold the length, and an unsigned 3
  // - 4 would wrap to a huge limit.
  const LengthCase cases[] = {
      {1, kBlockSize, true},        {1020, kBlockSize, true},  {0, kBlockSize, false},
      {-1, kBlockSize, false},      {1021, kBlockSize, false}, {INT32_MAX, kBlockSize, false},
      {INT32_MIN, kBlockSize, false}, {8, 12, true},           {9, 12, false},
      {1, 3, false},
  };
  for (const LengthCase& c : cases) {
    WriteLengthWord(block.data(), c.length);
    const auto url = CShareMemChannel::ReadUrlBlock(block.data(), c.view_size);
    ASSERT_EQ(url.has_value(), c.readable) << c.length << " in " << c.view_size;
    if (url) { EXPECT_EQ(*url, std::string(static_cast<std::size_t>(c.length), 'u')); }
  }
  EXPECT_FALSE(CShareMemChannel::ReadUrlBlock(nullptr, kBlockSize).has_value());
}

// A channel with names of its own, removed again afterwards.
class UrlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id separates test programs running at the same time, and the counter separates
    // the tests within one program, so no test meets another's leftover objects.
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++counter);
    cfg_.mem_name = "zebtest_url_mem_" + suffix;
    cfg_.mem_size = static_cast<std::int32_t>(kBlockSize);
    cfg_.read_lock_name = "zebtest_url_read_" + suffix;
    cfg_.write_lock_name = "zebtest_url_write_" + suffix;
    // Set before any Open(), because a block may be waiting already. The callback gets a bare
    // pointer, so the view size has to be supplied here; a block that cannot be read is recorded
    // as "<refused>" and still counts as a call.
    channel_.SetCallback([this](void* view) {
      std::lock_guard<std::mutex> guard(lock_);
      ++calls_;
      urls_.push_back(CShareMemChannel::ReadUrlBlock(view, kBlockSize).value_or("<refused>"));
    });
  }

  void TearDown() override {
    // Must come first: channel_ is declared before the mutex and the list, so it would be
    // destroyed after them, and a late callback would use members that no longer exist.
    channel_.Close();
    zp::RemoveSharedMemory(cfg_.mem_name);
    zp::NamedEvent::Remove(cfg_.read_lock_name);
    zp::NamedEvent::Remove(cfg_.write_lock_name);
  }

  zp::SpawnResult RunWriter(const std::vector<std::string>& urls) {
    zp::SpawnRequest request;
    request.program = ZEB_URL_CHANNEL_WRITER_PATH;
    // The first argument is by custom the program itself; the three names follow in the order the
    // writer takes them, and then the URLs.
    request.arguments = {request.program, cfg_.mem_name, cfg_.read_lock_name, cfg_.write_lock_name};
    request.arguments.insert(request.arguments.end(), urls.begin(), urls.end());
    request.timeout = std::chrono::seconds(20);
    return zp::RunProcess(request);
  }

  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> guard(lock_);
    return urls_;
  }

  int Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

  ShareMemChannelCfg cfg_;
  CShareMemChannel channel_;
  std::mutex lock_;
  int calls_ = 0;
  std::vector<std::string> urls_;
};

TEST_F(UrlChannelTest, UrlsCrossFromAWriterProcessInOrder) {
  ASSERT_TRUE(channel_.Open(cfg_));

  // Only the owner may open the block and the events.
  struct stat status {};
  ASSERT_EQ(::stat(("/dev/shm/" + cfg_.mem_name).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // On Linux a named semaphore appears in /dev/shm under its name with "sem." in front.
  ASSERT_EQ(::stat(("/dev/shm/sem." + cfg_.read_lock_name).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The last URL has 1020 bytes and fills the block exactly.
  const std::vector<std::string> urls = {"https://example.test/a?x=1", "b",
                                         std::string(1020, 'z')};
  const zp::SpawnResult writer = RunWriter(urls);
  ASSERT_EQ(writer.outcome, zp::SpawnOutcome::kExited);
  EXPECT_EQ(writer.exit_status, 0);  // every block was acknowledged
  EXPECT_EQ(Urls(), urls);
}

TEST_F(UrlChannelTest, ChannelOpenedAfterTheWriterReadsItsPendingBlock) {
  std::atomic<int> exit_status{-1};
  // RunWriter() returns when the child ends, and the child waits for an acknowledgement that needs
  // the channel opened below, so it has to run on a thread of its own.
  std::thread writer([&] {
    const zp::SpawnResult result = RunWriter({"ws://first.test/"});
    if (result.outcome == zp::SpawnOutcome::kExited) exit_status = result.exit_status;
  });
  // The writer creates the objects, writes at once and waits for the ack.
  const bool pending = WaitUntil([&] {
    struct stat status {};
    // Checked first, because OpenOrCreate() would otherwise make the event itself, ahead of the
    // writer.
    if (::stat(("/dev/shm/sem." + cfg_.read_lock_name).c_str(), &status) != 0) return false;
    auto data = zp::NamedEvent::OpenOrCreate(cfg_.read_lock_name, false);
    return data && data->IsSet();
  });
  // Not an ASSERT: returning early would destroy a thread that has not been joined, which
  // terminates the program.
  EXPECT_TRUE(pending);
  EXPECT_TRUE(channel_.Open(cfg_));
  writer.join();
  EXPECT_EQ(exit_status, 0);
  EXPECT_EQ(Urls(), std::vector<std::string>{"ws://first.test/"});
}

TEST_F(UrlChannelTest, TwoSignalsBeforeTheReaderWakesDeliverTheLastBlockOnce) {
  std::optional<zp::SharedMemoryMapping> block = zp::CreateSharedMemory(cfg_.mem_name, kBlockSize);
  ASSERT_TRUE(block);
  auto data = zp::NamedEvent::OpenOrCreate(cfg_.read_lock_name, false);
  ASSERT_TRUE(data);
  auto* bytes = block->bytes();
  WriteLengthWord(bytes, 5);
  std::memcpy(bytes + 4, "first", 5);
  // No reader exists yet. The event is either set or not, so the second Set() adds nothing, and
  // the block by then holds "last"; one call with that text is the right outcome.
  data->Set();
  WriteLengthWord(bytes, 4);
  std::memcpy(bytes + 4, "last", 4);
  data->Set();

  ASSERT_TRUE(channel_.Open(cfg_));
  ASSERT_TRUE(WaitUntil([&] { return Calls() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrong second call
  EXPECT_EQ(Urls(), std::vector<std::string>{"last"});

  // A block the consumer must refuse still reaches the callback and is acknowledged.
  auto ack = zp::NamedEvent::OpenOrCreate(cfg_.write_lock_name, true);
  ASSERT_TRUE(ack);
  // Takes the acknowledgement of the first block, so that the one seen further down can only
  // belong to the refused block.
  ASSERT_EQ(ack->WaitFor(zeb_test::kPatience), zp::EventWaitResult::kSignalled);
  WriteLengthWord(bytes, 1021);
  data->Set();
  ASSERT_TRUE(WaitUntil([&] { return ack->IsSet(); }));
  // Read without a further wait, which relies on the acknowledgement being given after the
  // callback has run.
  EXPECT_EQ(Urls(), (std::vector<std::string>{"last", "<refused>"}));
}

TEST_F(UrlChannelTest, CloseIsHarmlessTwiceAndOpenWorksAgainAfterIt) {
  CShareMemChannel never_opened;
  EXPECT_TRUE(never_opened.Close());

  ASSERT_TRUE(channel_.Open(cfg_));
  // A second Open() must fail without disturbing the first, which the next line closes normally.
  EXPECT_FALSE(channel_.Open(cfg_));  // once per channel until Close
  EXPECT_TRUE(channel_.Close());
  EXPECT_TRUE(channel_.Close());

  ASSERT_TRUE(channel_.Open(cfg_));
  const zp::SpawnResult writer = RunWriter({"after-reopen"});
  ASSERT_EQ(writer.outcome, zp::SpawnOutcome::kExited);
  EXPECT_EQ(writer.exit_status, 0);
  EXPECT_EQ(Urls(), std::vector<std::string>{"after-reopen"});
}

// At a clean end the agent removes the block and events it made, and leaves
// those that a peer had made before it.
TEST_F(UrlChannelTest, ACleanEndRemovesTheNamesTheChannelCreatedOnly) {
  const auto exists = [](const std::string& file) {
    struct stat status {};
    return ::stat(("/dev/shm/" + file).c_str(), &status) == 0;
  };
  const std::string files[] = {cfg_.mem_name, "sem." + cfg_.read_lock_name, "sem." + cfg_.write_lock_name};
  ASSERT_TRUE(channel_.Open(cfg_));
  ASSERT_TRUE(channel_.Close());
  // Called directly to stand for the end of the process; the names that Open() had to create must
  // then be gone.
  zp::RemoveNamesOfCleanExit();
  for (const std::string& file : files) EXPECT_FALSE(exists(file)) << file;

  // The returned objects are dropped at once, but the names remain, so Open() finds all three
  // already there and must not count them as its own.
  ASSERT_TRUE(zp::CreateSharedMemory(cfg_.mem_name, kBlockSize));
  ASSERT_TRUE(zp::NamedEvent::OpenOrCreate(cfg_.read_lock_name, false));
  ASSERT_TRUE(zp::NamedEvent::OpenOrCreate(cfg_.write_lock_name, true));
  ASSERT_TRUE(channel_.Open(cfg_));
  ASSERT_TRUE(channel_.Close());
  zp::RemoveNamesOfCleanExit();
  for (const std::string& file : files) EXPECT_TRUE(exists(file)) << file;
}

TEST_F(UrlChannelTest, AnExistingBlockSmallerThanTheViewIsRefused) {
  // Mapping 1024 bytes over a 16-byte object may succeed, but touching pages beyond its end raises
  // SIGBUS, so the size has to be checked when the channel opens.
  ASSERT_TRUE(zp::CreateSharedMemory(cfg_.mem_name, 16));
  EXPECT_FALSE(channel_.Open(cfg_));
  EXPECT_TRUE(channel_.Close());  // nothing stayed open

  ShareMemChannelCfg no_size = cfg_;
  no_size.mem_size = 0;
  EXPECT_FALSE(channel_.Open(no_size));
}

}  // namespace
