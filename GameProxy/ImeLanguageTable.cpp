/*
 * Maps between language tags, layout ids and XKB layouts by linear search in two constant tables.
 * Lookups by tag fall back to a default entry, whereas the lookup by layout reports a miss.
 */
#include "GameProxy/ImeLanguageTable.h"

#include <cstring>
#include <iterator>

namespace Zephorama::GAMESERVER {

namespace {

struct Language {
  const char* tag;
  const char* layout_id;
  const char* xkb;
};

constexpr Language kLanguages[] = {
    {"zh-CN", "00000804", "cn"}, {"zh-TW", "00000404", "tw"}, {"en-US", "00000409", "us"},
    {"th-TH", "0000041E", "th"}, {"ja-JP", "00000411", "jp"}, {"ko-KR", "00000412", "kr"},
    {"fr-FR", "0000040C", "fr"}, {"de-DE", "00000407", "de"}, {"es-ES", "0000040A", "es"},
    {"ru-RU", "00000419", "ru"},
};
// Chosen by position: index 2 is en-US, so an entry inserted or moved ahead of it changes the
// fallback of both tag lookups.
constexpr const Language& kDefault = kLanguages[2];

// Installed layouts whose language the players may see besides the table's.
struct LayoutTag {
  const char* xkb;
  const char* tag;
};
// Searched by layout only: "gb" gives "en-GB", but "en-GB" as a tag is not in kLanguages and gives
// "us".
constexpr LayoutTag kOtherLayouts[] = {{"gb", "en-GB"}, {"it", "it-IT"}, {"br", "pt-BR"}, {"pt", "pt-PT"}};

const Language& Find(const std::string& tag) {
  for (const Language& language : kLanguages) {
    if (tag == language.tag) return language;
  }
  return kDefault;
}

}  // namespace

std::string LanguageTagToLayoutId(const std::string& tag) { return Find(tag).layout_id; }

std::string XkbLayoutForTag(const std::string& tag) { return Find(tag).xkb; }

std::optional<std::string> LanguageTagOfXkbLayout(const std::string& layout) {
  for (const Language& language : kLanguages) {
    if (layout == language.xkb) return std::string(language.tag);
  }
  for (const LayoutTag& other : kOtherLayouts) {
    if (layout == other.xkb) return std::string(other.tag);
  }
  return std::nullopt;
}

}  // namespace Zephorama::GAMESERVER
