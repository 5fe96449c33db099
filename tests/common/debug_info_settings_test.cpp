/*
 * Checks that the shared debug settings record is replaced and copied as one unit. The first test
 * stores seven different values, reads them back through a copied record and the single-value
 * getters, then stores a default record. The second runs a writer thread against the reading test
 * thread. Both use the same instance, so values left by one test are still there for the next.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/DebugInfoSettings.h"

namespace zg = Zephorama::GAMESERVER;

TEST(DebugInfoSettings, SetReplacesAllSevenValuesAndGetCopiesThem) {
  zg::DebugInfoValues values;
  values.save_video = 1;
  values.save_audio = 2;
  values.log_cap_encode_delay = 3;
  values.log_share_bw = 4;
  values.log_opDevice = 5;
  values.play_token = 6;
  values.local_gameconfig = 7;
  zg::DebugInfoSettings& holder = zg::DebugInfoSettings::instance();
  EXPECT_EQ(&holder, &zg::DebugInfoSettings::instance());
  holder.Set(values);
  const zg::DebugInfoValues copy = holder.Get();
  EXPECT_EQ(copy.save_video, 1);
  EXPECT_EQ(copy.log_opDevice, 5);
  EXPECT_EQ(copy.local_gameconfig, 7);
  // The one-switch getters read the same record.
  const zg::DebugInfoSettings& reader = holder;
  EXPECT_EQ((std::vector<std::int32_t>{reader.save_video(), reader.save_audio(),
                                       reader.log_cap_encode_delay(), reader.log_share_bw(),
                                       reader.log_opDevice(), reader.play_token(),
                                       reader.local_gameconfig()}),
            (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));
  // A default record overwrites the whole shared instance, so the 6 stored in play_token must not
  // survive.
  holder.Set(zg::DebugInfoValues());
  EXPECT_EQ(holder.Get().play_token, 0);
}

TEST(DebugInfoSettings, ReadersNeverSeeAHalfWrittenRecord) {
  // A writer alternates between two records whose seven values are all equal;
  // every copy a reader takes must be one of them whole.
  zg::DebugInfoSettings& holder = zg::DebugInfoSettings::instance();
  auto uniform = [](std::int32_t v) {
    zg::DebugInfoValues s;
    s.save_video = s.save_audio = s.log_cap_encode_delay = s.log_share_bw = s.log_opDevice =
        s.play_token = s.local_gameconfig = v;
    return s;
  };
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) holder.Set(uniform(i % 2 == 0 ? 1 : 2));
  });
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    const zg::DebugInfoValues s = holder.Get();
    // The first value is the reference: a copy taken halfway through a Set could hold 1 here and 2
    // further on. A record stored before the writer's first Set passes too, provided its seven
    // values agree.
    const std::int32_t v = s.save_video;
    torn += !(s.save_audio == v && s.log_cap_encode_delay == v && s.log_share_bw == v &&
              s.log_opDevice == v && s.play_token == v && s.local_gameconfig == v);
  }
  // The thread refers to holder and uniform in this scope, so it must end before they do.
  writer.join();
  EXPECT_EQ(torn, 0);
}
