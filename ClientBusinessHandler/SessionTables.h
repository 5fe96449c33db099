#pragma once
// The fixed tables of the session business: a kick's end code for the
// online-duration report, the start result as the indexer reads it, and the
// media settings merged from a streaming request's encode lists.
#include <cstdint>
#include <string>

namespace NUX::PROTOCOLS {
class Kick;
class MediaSettings;
class StreamingAudioEncode;
class VideoEncodeStably;
class VideoEncodeVariably;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

// The end code a kick reports; 0 means the kick is not reported.
std::int32_t KickEndCode(const NUX::PROTOCOLS::Kick& kick);

struct StartResultRow {
  std::int32_t error_code = 0;
  const char* text = "";
};
constexpr std::int32_t kStartEncoderParameterError = 116008;
constexpr const char* kStartEncoderParameterText = "Encoder parameter error";

// The format a picture of `format` (a StreamEncFormat) is encoded in: the
// agent has no VP8 encoder and encodes VP8 as H.264; every other format as
// itself.
std::int32_t EncodedFormat(std::int32_t format);

// The reply row for the core's start outcome.
StartResultRow StartResultFor(bool started, std::int32_t core_code);

void MergeMediaSettings(NUX::PROTOCOLS::MediaSettings& out, const NUX::PROTOCOLS::VideoEncodeVariably& variant,
                        const NUX::PROTOCOLS::VideoEncodeStably& stable,
                        const NUX::PROTOCOLS::StreamingAudioEncode& audio);

// True for the exact word "SteamLibrary" in any letter case.
bool IsSteamLibraryApp(const std::string& app_type);

}  // namespace Zephorama::GAMESERVER
