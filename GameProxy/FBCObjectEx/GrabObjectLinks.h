#pragma once
// What every grabber keeps the same way: the status and the encode manager
// it is handed (not owned, read from its capture thread), and its release.
#include <atomic>

#include "GameProxy/FBCObjectEx/IGrabObjectEx.h"

namespace Zephorama::GAMESERVER {

template <class Interface>
class GrabObjectLinks : public Interface {
 public:
  void SetGlobalStatus(IFBCGlobalStatus* status) override { status_.store(status); }
  void SetEncodeManager(IFBCEncodeManager* manager) override { manager_.store(manager); }
  void Release() override { delete this; }

 protected:
  std::atomic<IFBCGlobalStatus*> status_{nullptr};
  std::atomic<IFBCEncodeManager*> manager_{nullptr};
};

}  // namespace Zephorama::GAMESERVER
