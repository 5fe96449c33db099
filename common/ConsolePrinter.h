#pragma once
// Short coloured status lines for an operator on the console, apart from the
// logs: "[+]" and the text, in white, green, yellow or red by message type
// (0 to 3). Whole lines, colour changes included, are atomic between threads.
#include <cstdint>
#include <mutex>
#include <string>

namespace Zephorama::GAMESERVER {

class ConsolePrinter {
 public:
  static ConsolePrinter& instance();

  // Prints "[+]" + text + line feed in the type's colour and restores the
  // colour. False without output for an unknown type, a null text or when
  // there is no console.
  bool Print(const char* text, int type);
  bool PrintWString(const std::string& text, int type);

  // Forgets the output handle.
  void Release();

  ConsolePrinter(const ConsolePrinter&) = delete;
  ConsolePrinter& operator=(const ConsolePrinter&) = delete;

 private:
  ConsolePrinter() = default;
  ~ConsolePrinter();

  bool PrintLine(const std::string& text, int type);
  bool Write(const std::string& line, int type);
  bool Open();
  std::uint16_t GetColour() const;
  void SetColour(std::uint16_t foreground);

  bool has_output_ = false;  // set under lock_ by the printing path; Release clears it without the lock
  std::uint16_t saved_attributes_ = 0;  // guarded by lock_
  std::mutex lock_;
};

}  // namespace Zephorama::GAMESERVER
