#pragma once
// The languages the players may pick: a language tag's keyboard layout id
// (the id the players' side knows), the XKB layout that stands for it on
// this desktop, and the language tag of an installed XKB layout.
#include <optional>
#include <string>

namespace Zephorama::GAMESERVER {

// Exact, case-sensitive; any other tag gives "00000409".
std::string LanguageTagToLayoutId(const std::string& tag);

// The XKB layout of a tag (exact, case-sensitive); any other tag gives "us".
std::string XkbLayoutForTag(const std::string& tag);

// The language tag of an XKB layout ("jp" -> "ja-JP"); nothing for a layout
// whose language is not known.
std::optional<std::string> LanguageTagOfXkbLayout(const std::string& layout);

}  // namespace Zephorama::GAMESERVER
