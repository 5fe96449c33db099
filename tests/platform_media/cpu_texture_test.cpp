// The texture layer: writes and reads under the lock, views of one storage,
// copies and their refusals, pixels in shared memory, and the process-wide
// shared-handle table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/media/cpu_texture.h"
#include "platform/media/shared_texture_table.h"
#include "support/sysv_segments.h"

namespace {

namespace zp = Zephorama::platform;

// Sets each byte in a single Write, so no reader or copy that takes the lock can see a half-filled
// picture. The byte count is the row length times the height: a 3 x 2 texture has rows of 12 bytes
// and gets 24 bytes filled.
void FillWith(zp::CpuTexture& texture, std::uint8_t value) {
  const std::size_t bytes = texture.RowBytes() * texture.Desc().height;
  texture.Write([&](std::uint8_t* pixels, std::size_t) { std::memset(pixels, value, bytes); });
}

// The one value every byte holds, or -1 when they differ.
int UniformValue(const zp::CpuTexture& texture) {
  int value = -1;
  const std::size_t bytes = texture.RowBytes() * texture.Desc().height;
  // The whole comparison runs inside one Read, so a writer on another thread cannot change the
  // pixels between two bytes. Reading pixels[0] needs at least one pixel, which holds because
  // Create refuses a width or height of 0.
  texture.Read([&](const std::uint8_t* pixels, std::size_t) {
    value = pixels[0];
    for (std::size_t i = 1; i < bytes; ++i) {
      if (pixels[i] != value) {
        value = -1;
        // Leaves only the lambda; UniformValue then returns the -1 just set.
        return;
      }
    }
  });
  return value;
}

TEST(CpuTextureTest, RefusesEmptySizes) {
  EXPECT_EQ(zp::CpuTexture::Create({0, 10}), nullptr);
  EXPECT_EQ(zp::CpuTexture::Create({10, 0}), nullptr);
  auto texture = zp::CpuTexture::Create({3, 2});
  ASSERT_NE(texture, nullptr);
  // Three pixels of four bytes each.
  EXPECT_EQ(texture->RowBytes(), 12u);
  EXPECT_EQ(texture->ContentStamp(), 0u) << "never written";
  EXPECT_EQ(UniformValue(*texture), 0);
}

TEST(CpuTextureTest, ViewsShareTheStorageAndOutliveTheCreator) {
  auto texture = zp::CpuTexture::Create({4, 4});
  auto view = texture->OpenView();
  EXPECT_TRUE(view->SharesStorageWith(*texture));
  FillWith(*texture, 7);
  EXPECT_EQ(UniformValue(*view), 7);
  EXPECT_EQ(view->ContentStamp(), texture->ContentStamp());
  // From here the view alone holds the storage. The fill and read that follow would touch freed
  // memory if a view merely pointed into its creator.
  texture.reset();
  FillWith(*view, 9);
  EXPECT_EQ(UniformValue(*view), 9);
}

TEST(CpuTextureTest, CopyCarriesPixelsAndStampAndRefusesMismatches) {
  auto source = zp::CpuTexture::Create({8, 2});
  auto target = zp::CpuTexture::Create({8, 2});
  auto other_size = zp::CpuTexture::Create({2, 8});
  FillWith(*source, 3);
  const std::uint64_t stamp = source->ContentStamp();
  EXPECT_NE(stamp, 0u);

  EXPECT_EQ(zp::CpuTexture::Copy(*source, *target), zp::TextureCopyResult::kCopied);
  EXPECT_EQ(UniformValue(*target), 3);
  // A copy hands on the source's stamp instead of making a new one, so equal stamps mean that both
  // textures hold the same content.
  EXPECT_EQ(target->ContentStamp(), stamp);

  // Both sizes have 16 pixels and so the same number of bytes; the refusal must come from
  // comparing width and height, not the total. The target stays zero, as created.
  EXPECT_EQ(zp::CpuTexture::Copy(*source, *other_size), zp::TextureCopyResult::kSizeMismatch);
  EXPECT_EQ(UniformValue(*other_size), 0);
  // A copy onto a view of itself would wait for its own lock.
  EXPECT_EQ(zp::CpuTexture::Copy(*source, *source->OpenView()), zp::TextureCopyResult::kSameStorage);

  FillWith(*source, 4);
  EXPECT_NE(source->ContentStamp(), stamp) << "every write gives a new stamp";
}

// A texture in shared memory is a texture like any other (zero at first,
// views and copies across placements), and its segment lives exactly as long
// as its storage.
TEST(CpuTextureTest, PixelsInSharedMemoryBehaveAsInProcessMemoryAndGoWithTheStorage) {
  auto shared = zp::CpuTexture::Create({8, 2}, zp::TexturePlacement::kSharedMemory);
  ASSERT_NE(shared, nullptr);
  auto plain = zp::CpuTexture::Create({8, 2});
  EXPECT_FALSE(plain->SharedMemoryId().has_value());
  ASSERT_TRUE(shared->SharedMemoryId().has_value());
  // Kept as a plain number because the segment is looked up again after both texture objects are
  // gone.
  const int id = *shared->SharedMemoryId();
  const auto segments = zeb_test::SysVSegmentsOf();
  // Fatal on failure, since segments.at(id) on the next line throws when the id is missing.
  ASSERT_EQ(segments.count(id), 1u);
  EXPECT_GE(segments.at(id).size, 8u * 2u * 4u);
  EXPECT_EQ(UniformValue(*shared), 0);
  EXPECT_EQ(zp::CpuTexture::Create({0, 2}, zp::TexturePlacement::kSharedMemory), nullptr);

  FillWith(*plain, 6);
  // Copies go both ways between the placements, with a new value for the way back: 6 travels from
  // process memory to the segment, then 8 from the segment to process memory. A copy that did
  // nothing would leave the old value and show.
  EXPECT_EQ(zp::CpuTexture::Copy(*plain, *shared), zp::TextureCopyResult::kCopied);
  EXPECT_EQ(UniformValue(*shared), 6);
  EXPECT_EQ(shared->ContentStamp(), plain->ContentStamp());
  FillWith(*shared, 8);
  EXPECT_EQ(zp::CpuTexture::Copy(*shared, *plain), zp::TextureCopyResult::kCopied);
  EXPECT_EQ(UniformValue(*plain), 8);

  auto view = shared->OpenView();
  EXPECT_EQ(view->SharedMemoryId(), id);
  shared.reset();
  EXPECT_EQ(UniformValue(*view), 8);
  EXPECT_EQ(zeb_test::SysVSegmentsOf().count(id), 1u) << "the view keeps the storage";
  // The view was the last holder of the storage, so the segment must disappear now and not at the
  // end of the process.
  view.reset();
  EXPECT_EQ(zeb_test::SysVSegmentsOf().count(id), 0u);
}

// Two threads copy between the same two textures in opposite directions. If each copy locked its
// source first and its target second, each thread could hold one lock and wait for the other, and
// the joins below would never return. The textures start filled with 1 and 2, so a complete copy
// leaves one value throughout, while a mixture makes UniformValue return -1.
TEST(CpuTextureTest, OppositeCopiesRunAtOnceWithoutDeadlockOrTornPictures) {
  auto a = zp::CpuTexture::Create({64, 64});
  auto b = zp::CpuTexture::Create({64, 64});
  FillWith(*a, 1);
  FillWith(*b, 2);
  // Atomic because both threads may set it.
  std::atomic<bool> torn{false};
  auto copier = [&](zp::CpuTexture& from, zp::CpuTexture& to) {
    for (int i = 0; i < 2000; ++i) {
      zp::CpuTexture::Copy(from, to);
      if (UniformValue(to) < 0) torn = true;
    }
  };
  std::thread forward(copier, std::ref(*a), std::ref(*b));
  std::thread backward(copier, std::ref(*b), std::ref(*a));
  forward.join();
  backward.join();
  EXPECT_FALSE(torn.load());
}

TEST(SharedTextureTableTest, HandlesOpenViewsWhileTheStorageLives) {
  auto& table = zp::SharedTextureTable::Instance();
  auto texture = zp::CpuTexture::Create({2, 2});
  // The table is shared by the whole process, so the number depends on what was shared before. The
  // tests therefore compare handles with each other or with 0, not with fixed values.
  const zp::SharedTextureHandle handle = table.Share(*texture);
  EXPECT_NE(handle, 0u);
  auto opened = table.Open(handle);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->SharesStorageWith(*texture));
  EXPECT_EQ(table.Open(0), nullptr);
  EXPECT_EQ(table.Open(handle + 1000000), nullptr);

  // The table owns nothing: with every view gone the handle opens nothing.
  texture.reset();
  // The view opened here is a temporary that dies with the statement, so it does not prolong the
  // storage's life; only `opened` does, until its reset below.
  EXPECT_NE(table.Open(handle), nullptr) << "the opened view keeps the storage";
  opened.reset();
  EXPECT_EQ(table.Open(handle), nullptr);
}

TEST(SharedTextureTableTest, HandlesAreNeverReused) {
  auto& table = zp::SharedTextureTable::Instance();
  auto texture = zp::CpuTexture::Create({2, 2});
  const zp::SharedTextureHandle first = table.Share(*texture);
  // Sharing one texture twice gives two independent handles, which is what lets one be closed
  // while the other still opens.
  const zp::SharedTextureHandle second = table.Share(*texture);
  EXPECT_NE(first, second);
  table.Close(first);
  EXPECT_EQ(table.Open(first), nullptr);
  EXPECT_NE(table.Open(second), nullptr) << "closing one handle leaves the others";
  texture.reset();
  auto replacement = zp::CpuTexture::Create({2, 2});
  const zp::SharedTextureHandle third = table.Share(*replacement);
  // Handles grow even after one was closed and its texture destroyed. A stale handle can therefore
  // never open a texture that was shared later.
  EXPECT_GT(third, second);
  EXPECT_EQ(table.Open(first), nullptr) << "a closed handle stays closed";
}

}  // namespace
