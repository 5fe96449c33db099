#pragma once
// RTP header extensions in the caps an offer is made from: webrtcbin writes
// each "extmap-<id>" field of a codec's caps as an "a=extmap" line.
#include <optional>

typedef struct _GstCaps GstCaps;

namespace jq {

// One-byte header extensions have the ids 1 to 14.
constexpr int kFirstOneByteExtensionId = 1;
constexpr int kLastOneByteExtensionId = 14;

// The lowest one-byte id no structure of the caps maps yet; nothing when
// all are taken.
std::optional<int> FreeExtensionId(const GstCaps& caps);

// Maps `uri` to `id` in every structure of the caps.
void MapExtension(GstCaps& caps, int id, const char* uri);

}  // namespace jq
