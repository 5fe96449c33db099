#pragma once
// A codec for tests: journals every call and emits a well-formed Annex-B
// access unit per picture (parameter sets and an IDR slice for a key
// picture, one non-IDR slice otherwise) whose slice carries the picture's
// number.
#include <cstdint>

#include "libs/encoder_runtime/CodecBackend.h"

namespace zenc {

class RecordingCodec : public CodecBackend {
 public:
  explicit RecordingCodec(CodecKind kind) : kind_(kind) {}
  EncStatus Open(const CodecSettings& settings) override;
  EncStatus Change(const CodecSettings& settings) override;
  EncStatus Load(const CodecPicture& picture) override;
  EncStatus Encode(const CodecPicture& picture, CodecOutput& output) override;
  void EndOfStream() override;

 private:
  void AppendNal(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t number) const;

  CodecKind kind_;
  CodecSettings settings_;
  bool opened_ = false;
  bool next_is_key_ = true;
  std::uint32_t pictures_ = 0;
  std::uint8_t loaded_pixel_[3] = {0, 0, 0};  // B, G, R of the loaded picture's top-left pixel
};

}  // namespace zenc
