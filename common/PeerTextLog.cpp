#include "common/PeerTextLog.h"

namespace Zephorama::GAMESERVER {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string LogCutText(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && IsContinuationByte(text[end])) --end;
  return text.substr(0, end) + "...(cut, " + std::to_string(text.size()) + " bytes)";
}

std::string TextKind(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  return std::to_string(text.size()) + (ascii ? " bytes, ascii" : " bytes, non-ascii");
}

}  // namespace Zephorama::GAMESERVER
