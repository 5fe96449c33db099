#pragma once
// A grabber: delivers every new picture to the encode manager (NeedRebuild
// with a GrabInfo) and then sets the status's run state to 1.
namespace Zephorama::GAMESERVER {

class IFBCGlobalStatus;
class IFBCEncodeManager;

class IGrabObjectEx {
 public:
  virtual ~IGrabObjectEx() = default;
  virtual void SetGlobalStatus(IFBCGlobalStatus* status) = 0;       // not owned
  virtual void SetEncodeManager(IFBCEncodeManager* manager) = 0;    // not owned
  // Prepares the capture source; false abandons the game start.
  virtual bool InitGrabObject() = 0;
  virtual bool Start() = 0;
  // Stops delivering and waits until the delivery has ended.
  virtual void Stop() = 0;
  // Deletes the object.
  virtual void Release() = 0;
};

}  // namespace Zephorama::GAMESERVER
