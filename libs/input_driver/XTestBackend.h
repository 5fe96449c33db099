#pragma once
// Injection into the X display named by DISPLAY through the XTest extension.
#include <memory>

#include "libs/input_driver/InputBackend.h"

typedef struct _XDisplay Display;

namespace dd32 {

class XTestBackend : public InputBackend {
 public:
  // Nothing when no display can be opened or it lacks XTest.
  static std::unique_ptr<XTestBackend> Open();
  ~XTestBackend() override;

  const char* Name() const override { return "xtest"; }
  void Button(int code) override;
  void Wheel(int direction) override;
  void Key(int key_code, bool press) override;
  void MoveTo(int x, int y) override;
  void MoveBy(int dx, int dy) override;

 private:
  explicit XTestBackend(Display* display) : display_(display) {}
  void Click(unsigned button);

  Display* display_;
};

}  // namespace dd32
