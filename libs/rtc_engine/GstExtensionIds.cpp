/*
 * Finds an extension id that is free in all structures of the caps, and writes a URI under an id
 * into each of them. Both work on the "extmap-<id>" fields, so an id that was mapped counts as
 * taken in the next search.
 */
#include "libs/rtc_engine/GstExtensionIds.h"

#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace jq {

namespace {

constexpr const char* kExtensionPrefix = "extmap-";

std::set<int> UsedExtensionIds(const GstCaps& caps) {
  std::set<int> used;
  for (guint i = 0; i < gst_caps_get_size(&caps); ++i) {
    gst_structure_foreach(
        gst_caps_get_structure(&caps, i),
        [](GQuark field, const GValue*, gpointer data) -> gboolean {
          const char* name = g_quark_to_string(field);
          if (std::strncmp(name, kExtensionPrefix, std::strlen(kExtensionPrefix)) == 0) {
            // A name without digits after the prefix gives 0, which lies outside the searched
            // range and blocks no id.
            static_cast<std::set<int>*>(data)->insert(std::atoi(name + std::strlen(kExtensionPrefix)));
          }
          return TRUE;
        },
        &used);
  }
  return used;
}

}  // namespace

std::optional<int> FreeExtensionId(const GstCaps& caps) {
  // Ids from all structures are pooled: with 1 and 2 in one and 4 in another, the result is 3.
  const std::set<int> used = UsedExtensionIds(caps);
  for (int id = kFirstOneByteExtensionId; id <= kLastOneByteExtensionId; ++id) {
    if (used.count(id) == 0) return id;
  }
  return std::nullopt;
}

void MapExtension(GstCaps& caps, int id, const char* uri) {
  const std::string field = kExtensionPrefix + std::to_string(id);
  for (guint i = 0; i < gst_caps_get_size(&caps); ++i) {
    gst_structure_set(gst_caps_get_structure(&caps, i), field.c_str(), G_TYPE_STRING, uri, nullptr);
  }
}

}  // namespace jq
