/*
 * Answers the encode-manager interface with constants and keeps no state, so calls need no order
 * and nothing set by one call shows up in another. GrabRecordingManager builds on it by replacing
 * two of the answers.
 */
#pragma once
// An encode manager that accepts every channel call and does nothing, for
// driving a grabber without encoders; a test or benchmark overrides what it
// watches (NeedRebuild, IsChannelSupported).
#include <cstdint>

#include "GameProxy/FBCObjectEx/IFBCEncodeManager.h"

namespace zeb_test {

class EncodeManagerStub : public Zephorama::GAMESERVER::IFBCEncodeManager {
 public:
  using GrabInfo = Zephorama::GAMESERVER::GrabInfo;

  void SetGlobalStatus(Zephorama::GAMESERVER::IFBCGlobalStatus*) override {}
  int HasChannel(const std::int32_t*) override { return 0; }
  // No codec, in keeping with HasChannel, which reports no channel even after SetEncoderChannel.
  int GetChannelCodec(const std::int32_t*) override { return -1; }
  int SetEncoderChannel(std::int32_t, const Zephorama::GAMESERVER::EncoderChannelCfg*,
                        Zephorama::GAMESERVER::EncodedFrameSink*, int, const char*) override {
    return 0;
  }
  int SetBitrateControl(std::int32_t, int) override { return 0; }
  int ModifyBitRate(std::int32_t, int, int) override { return 1; }
  int ModifyFPS(std::int32_t, int) override { return 1; }
  int ModifyEncSize(std::int32_t, int, int) override { return 1; }
  int ModifyQP(std::int32_t, const NUX::PROTOCOLS::EncoderQP*, const NUX::PROTOCOLS::EncoderQP*) override {
    return 1;
  }
  int DeleteChannel(std::int32_t) override { return 1; }
  int PauseChannel(std::int32_t) override { return 1; }
  int ResumeChannel(std::int32_t) override { return 1; }
  int GetChannelFps(std::int32_t) override { return 0; }
  void ForceIFrame(std::int32_t) override {}
  int IsChannelSupported() override { return 0; }
  // Ignores the record, so null is accepted here; an override that reads it, as
  // GrabRecordingManager does, needs a real one.
  int NeedRebuild(const GrabInfo*) override { return 1; }
  // Frees nothing: whoever created the stub still owns it, so it may live on the stack.
  void Release() override {}
};

}  // namespace zeb_test
