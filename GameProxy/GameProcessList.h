#pragma once
// The list of the game's process names that the agent hands to the game
// process monitor in a block of fixed size: the count (unsigned 32-bit,
// little-endian), a reserved zero word, then each name's bytes followed by
// one zero byte. Bytes after the last name are left as they were.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Zephorama::GAMESERVER {

constexpr std::size_t kGameProcessListBytes = 1024;
constexpr std::size_t kGameProcessListHeaderBytes = 8;

enum class ProcessListWrite { kWritten, kTooLong };

// The bytes the list takes: the header and each name with its terminator.
std::size_t GameProcessListSize(const std::vector<std::string>& names);

// Writes the list into `block`; a list that does not fit is refused and
// nothing is written.
ProcessListWrite WriteGameProcessListTo(unsigned char* block, std::size_t block_size,
                                        const std::vector<std::string>& names);

// Reads a list back; names running past the block end are dropped.
std::vector<std::string> ReadGameProcessList(const unsigned char* block, std::size_t block_size);

}  // namespace Zephorama::GAMESERVER
