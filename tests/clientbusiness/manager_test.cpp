/*
 * Tests how the manager admits accounts and hands out its three resources: a place in the account
 * map, a position and an input slot. A context is created with its online data, then settled,
 * which either seats it, refuses it or sets it against an older context of the same account. Start
 * has to come before the first settle, and a primary account has to be named before it settles to
 * get its input slot. Kicks are posted as work, so they take effect only once the session's
 * threads run.
 */
#include "ClientBusinessHandler/CClientContextManager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "session_fixture.h"
#include "support/wait_until.h"

namespace zg = Zephorama::GAMESERVER;
using zeb_session_test::Session;

namespace {

// Creates a context that is filled in but not yet settled. The shared defaults for device and
// token matter: two contexts made this way for one account look like the same login from the same
// device.
std::shared_ptr<zg::ClientContext> Online(zg::CClientContextManager& manager, std::int64_t account,
                                          const std::string& device = "dev", const std::string& token = "tok") {
  auto context = manager.NewClientContext();
  context->EditOnline([&](NUX::PROTOCOLS::ClientOnline& online) {
    online.set_cid(account);
    online.set_device_uuid(device);
    online.set_login_token(token);
  });
  return context;
}

TEST(ClientContextManager, SettleRefusesBeforeStartAndMarksDuplicates) {
  Session session;
  auto& manager = session.handler->Contexts();
  NUX::PROTOCOLS::ClientOnline_R reply;
  auto context = Online(manager, 7);
  EXPECT_FALSE(manager.SettleOnlineCC(context, reply));
  EXPECT_TRUE(manager.IsEmpty());
  ASSERT_TRUE(manager.Start(true, 1, 88));
  EXPECT_FALSE(manager.Start(true, 5, 5));  // only the first start counts
  ASSERT_TRUE(manager.SettleOnlineCC(context, reply));
  EXPECT_FALSE(reply.has_error_code());
  // Settling the same context again succeeds but marks the reply with an error code, so a caller
  // has to look at both. The count stays at 1.
  ASSERT_TRUE(manager.SettleOnlineCC(context, reply));
  EXPECT_EQ(reply.error_code(), NUX::PROTOCOLS::ClientOnline_R::ONLINE_INFO);
  EXPECT_EQ(manager.Count(), 1u);
  // 1 + 88 from the first Start; the refused second one would have given 10.
  EXPECT_EQ(manager.Capacity(), 89u);
  EXPECT_TRUE(manager.IsHostMode());
}

TEST(ClientContextManager, SeatsFullRefusesTheFourthAccount) {
  Session session;
  auto& manager = session.handler->Contexts();
  // One player plus two others gives three seats, so accounts 1 to 3 fit and the fourth is
  // refused.
  ASSERT_TRUE(manager.Start(true, 1, 2));
  NUX::PROTOCOLS::ClientOnline_R reply;
  for (std::int64_t account = 1; account <= 3; ++account) {
    EXPECT_TRUE(manager.SettleOnlineCC(Online(manager, account), reply)) << account;
  }
  EXPECT_FALSE(manager.SettleOnlineCC(Online(manager, 4), reply));
  EXPECT_EQ(manager.Count(), 3u);
}

TEST(ClientContextManager, AnAccountBeyondTheLastPositionIsRefused) {
  Session session(Zephorama::GAMESERVER::SystemClock::instance(), 1);
  auto& manager = session.handler->Contexts();
  // The capacity is 89 but there are only 88 positions, so the 89th account is turned away for
  // want of a position while the count still has room. It must leave nothing behind: it is not
  // settled and not counted.
  ASSERT_TRUE(manager.Start(true, 1, 88));
  NUX::PROTOCOLS::ClientOnline_R reply;
  for (std::int64_t account = 1; account <= 88; ++account) {
    ASSERT_TRUE(manager.SettleOnlineCC(Online(manager, account), reply)) << account;
  }
  auto late = Online(manager, 89);
  EXPECT_FALSE(manager.SettleOnlineCC(late, reply));
  EXPECT_FALSE(late->IsSettled());
  EXPECT_EQ(manager.Count(), 88u);
}

TEST(ClientContextManager, HostGuestRolesAndTheInputBindingOfThePrimary) {
  struct Case {
    const char* name;
    std::int64_t primary;  // 0: none
    std::int64_t account;
    std::int32_t role;
    // -1 means no input slot. Only the primary account is bound on settling; an account that hosts
    // because no primary exists still gets none.
    std::int32_t input;
    bool is_primary;
  };
  const Case cases[] = {
      {"primary comes first", 5, 5, NUX::PROTOCOLS::HOST, 0, true},
      {"other account is a guest", 5, 6, NUX::PROTOCOLS::GUEST, -1, false},
      {"no primary: every account hosts", 0, 6, NUX::PROTOCOLS::HOST, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    auto& manager = session.handler->Contexts();
    ASSERT_TRUE(manager.Start(true, 1, 88));
    if (c.primary != 0) {
      ASSERT_TRUE(manager.SetPrimaryAccount(c.primary));
      EXPECT_FALSE(manager.SetPrimaryAccount(99));  // the first primary stays
    }
    NUX::PROTOCOLS::ClientOnline_R reply;
    auto context = Online(manager, c.account);
    ASSERT_TRUE(manager.SettleOnlineCC(context, reply));
    EXPECT_EQ(context->GetRole(), c.role);
    EXPECT_EQ(context->InputIndex(), c.input);
    EXPECT_EQ(context->IsPrimary(), c.is_primary);
    EXPECT_EQ(context->Position(), 0);
    // A slot holds the account that owns it, and 0 when it is free.
    EXPECT_EQ(manager.InputSlot(0), c.input == 0 ? c.account : 0);
  }
}

// With the old context online, another device or the same token lets the new one take over, while
// the same device with a different token leaves the old one in place. Once the old one is offline
// or abnormally disconnected, the token no longer matters. Settling returns true in every case,
// even where the newcomer does not replace the old context, so Find is what tells them apart.
TEST(ClientContextManager, SameAccountRules) {
  struct Case {
    const char* name;
    std::string device;
    std::string token;
    std::int32_t old_state;
    bool replaced;      // the map holds the new context
    bool old_kicked;    // the old one got a kick work item
  };
  const Case cases[] = {
      {"hot switch: other device", "dev2", "tok", zg::kStateOnline, true, true},
      {"reconnect after offline", "dev", "", zg::kStateOffline, true, false},
      {"reconnect after abnormal disconnect", "dev", "other", zg::kStateAbnormalDisconnect, true, false},
      {"same login token: dead socket", "dev", "tok", zg::kStateOnline, true, true},
      {"different login token", "dev", "other", zg::kStateOnline, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    auto& manager = session.handler->Contexts();
    ASSERT_TRUE(manager.Start(true, 1, 88));
    ASSERT_TRUE(manager.SetPrimaryAccount(5));
    NUX::PROTOCOLS::ClientOnline_R reply;
    auto old = Online(manager, 5);
    ASSERT_TRUE(manager.SettleOnlineCC(old, reply));
    // Set after settling, so that the old context already holds its seat when the second one
    // arrives.
    old->SetState(c.old_state);
    old->SetVideoChannel(3);
    auto fresh = Online(manager, 5, c.device, c.token);
    ASSERT_TRUE(manager.SettleOnlineCC(fresh, reply));
    EXPECT_EQ(manager.Find(5), c.replaced ? fresh : old);
    if (c.replaced) {
      EXPECT_EQ(fresh->Position(), 0);
      EXPECT_EQ(fresh->InputIndex(), 0);
      EXPECT_EQ(fresh->GetRole(), NUX::PROTOCOLS::HOST);
      // Two contexts never hold one seat.
      EXPECT_EQ(old->InputIndex(), -1);
      EXPECT_EQ(old->Position(), -1);
      EXPECT_FALSE(old->IsSettled());
      // A reconnect without a token takes over the old context's "tok"; one that brings its own
      // keeps it.
      EXPECT_EQ(fresh->Online().login_token(), c.token.empty() ? "tok" : c.token);
    }
    if (c.old_state == zg::kStateOffline || c.old_state == zg::kStateAbnormalDisconnect) {
      // A context that was already gone is marked as kicked during the settle itself, with no need
      // for the work thread.
      EXPECT_EQ(old->State(), zg::kStateKicked);
    }
    // Started only now, so the seats above are checked after the replacement but before the old
    // context's kick and close have run.
    session.handler->StartThreads();
    if (c.old_kicked) {
      EXPECT_TRUE(zeb_test::WaitUntil([&] { return old->IsClosed(); }));
      // The old context's close leaves its successor seated.
      EXPECT_TRUE(zeb_test::WaitUntil([&] { return session.owner.Has("ResetAllInput"); }));
      // Allows time for any late part of the old close, which must not free the seat by account
      // number, as the successor has the same one.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(manager.Find(5), fresh);
      EXPECT_EQ(manager.InputSlot(0), 5);
    }
  }
}

TEST(ClientContextManager, BindInputRefusesBadIndexesAndResetFreesTheSeats) {
  Session session;
  auto& manager = session.handler->Contexts();
  ASSERT_TRUE(manager.Start(true, 1, 88));
  NUX::PROTOCOLS::ClientOnline_R reply;
  auto context = Online(manager, 9);
  ASSERT_TRUE(manager.SettleOnlineCC(context, reply));
  EXPECT_FALSE(manager.BindInputAccount(9, -1));
  // With one player allowed, the only valid index is 0; 1 is the first one past the end.
  EXPECT_FALSE(manager.BindInputAccount(9, 1));  // max players 1
  ASSERT_TRUE(manager.BindInputAccount(9, 0));
  EXPECT_EQ(manager.PlayerCount(), 1u);
  // A reset undoes all that settling and binding gave: the map entry, the input slot, the position
  // slot and the context's own record of its position. It also tells the owner which account left.
  manager.ResetClientContext(9, true);
  EXPECT_TRUE(manager.IsEmpty());
  EXPECT_EQ(manager.InputSlot(0), 0);
  EXPECT_EQ(manager.PositionSlot(0), 0);
  EXPECT_EQ(context->Position(), -1);
  EXPECT_TRUE(manager.ShouldCheckQuit());
  EXPECT_TRUE(session.owner.Has("OnClientContextReset 9"));
}

// Several threads settle, bind, look up and reset at once while a context's
// pool is used from both ends; bounded in count.
TEST(ClientContextManager, ConcurrentSettleAndResetWithPoolTraffic) {
  Session session;
  auto& manager = session.handler->Contexts();
  ASSERT_TRUE(manager.Start(true, 4, 20));
  session.handler->StartThreads();
  // Never settled, so it takes no seat and only lends its cache to the threads.
  auto pool_owner = Online(manager, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Five accounts for each thread, such as 101 to 105 for the second, so no two threads
        // share an account while each meets its own again and again. Results are ignored on
        // purpose, since a settle or bind may be refused along the way.
        const std::int64_t account = 1 + t * 100 + (i % 5);
        NUX::PROTOCOLS::ClientOnline_R reply;
        manager.SettleOnlineCC(Online(manager, account), reply);
        manager.BindInputAccount(account, t);
        manager.FindByPosition(i % 88);
        manager.RecountSlots();
        if (i % 3 == 0) manager.ResetClientContext(account, false);
        zg::AVCacheItem* item = nullptr;
        if (pool_owner->Cache().Take(item)) pool_owner->Cache().Enqueue(item, false);
        zg::AVCacheItem* popped = nullptr;
        if (pool_owner->Cache().PopQueued(popped)) pool_owner->Cache().PutBack(popped);
        // Overwrites the pointer even when nothing is available, in which case it becomes null.
        // The check that follows relies on this; a stale pointer would put the same item back
        // twice.
        pool_owner->Cache().TakeOrRecycle(popped);
        if (popped != nullptr) pool_owner->Cache().PutBack(popped);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int64_t> holders;
  for (int i = 0; i < zg::CClientContextManager::kInputSlots; ++i) {
    const auto account = manager.InputSlot(i);
    // The set refuses a second insert of the same account, which catches one account holding two
    // slots.
    if (account > 0) { EXPECT_TRUE(holders.insert(account).second) << "account in two input slots"; }
  }
  // 4 + 20 seats is the upper limit; the exact number depends on how the resets fell.
  EXPECT_LE(manager.Count(), 24u);
  // Checked only after all threads have joined, because an item in a thread's hands is in neither
  // count. Every item taken above ends up queued or free, so a total other than 8 means one was
  // lost or returned twice.
  EXPECT_EQ(pool_owner->Cache().FreeCount() + pool_owner->Cache().QueuedCount(), 8u);
}

}  // namespace
