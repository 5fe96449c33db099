#pragma once
// The processor's brand text, read with the CPUID instruction.
#include <cstdint>
#include <string>

namespace Zephorama::platform {

struct CpuidResult {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// One CPUID query; zeros where the instruction is not available.
using CpuidFunction = CpuidResult (*)(std::uint32_t leaf);

CpuidResult ExecuteCpuid(std::uint32_t leaf);

// The brand text of extended functions 0x80000002..0x80000004 (48 bytes, up to
// the first NUL), empty when the highest extended function is below
// 0x80000004. Leading blanks some processors put before the brand stay.
std::string ReadCpuBrand(CpuidFunction cpuid = ExecuteCpuid);

}  // namespace Zephorama::platform
