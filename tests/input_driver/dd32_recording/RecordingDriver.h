#pragma once
// The injection library's test build: the agent's driver over a recording
// backend, whatever the machine offers, with the journal as two more
// exports. DD_journal copies at most `size` - 1 bytes and a NUL and returns
// the journal's full length; DD_journal_clear empties it. Each opening of
// the backend (DD_btn(0)) starts an empty journal.
namespace dd32 {

inline constexpr const char* kJournalExport = "DD_journal";
inline constexpr const char* kJournalClearExport = "DD_journal_clear";
using JournalFn = int (*)(char* buffer, int size);
using JournalClearFn = void (*)();

}  // namespace dd32
