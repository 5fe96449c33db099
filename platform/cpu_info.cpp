/*
 * Asks for the highest extended leaf first, then joins the registers of the three brand leaves
 * into one text. The query comes in as a function pointer, so the reader works with any source of
 * register values.
 */
#include "platform/cpu_info.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Zephorama::platform {

namespace {

constexpr std::uint32_t kHighestExtendedLeaf = 0x80000000u;
constexpr std::uint32_t kFirstBrandLeaf = 0x80000002u;
constexpr std::uint32_t kLastBrandLeaf = 0x80000004u;

}  // namespace

CpuidResult ExecuteCpuid(std::uint32_t leaf) {
  CpuidResult result;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid(leaf, result.eax, result.ebx, result.ecx, result.edx);
#else
  (void)leaf;
#endif
  return result;
}

std::string ReadCpuBrand(CpuidFunction cpuid) {
  // Without the instruction ExecuteCpuid gives zeros, so this check also yields the empty text
  // there.
  if (cpuid(kHighestExtendedLeaf).eax < kLastBrandLeaf) return std::string();
  // Three leaves of 16 bytes each, plus a terminating zero.
  char brand[49] = {};
  for (std::uint32_t leaf = kFirstBrandLeaf; leaf <= kLastBrandLeaf; ++leaf) {
    const CpuidResult r = cpuid(leaf);
    const std::uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
    // Leaf 0x80000003 lands at offset 16 and the last leaf fills 32 to 47, so byte 48 stays zero.
    std::memcpy(brand + (leaf - kFirstBrandLeaf) * 16, words, sizeof(words));
  }
  return std::string(brand);
}

}  // namespace Zephorama::platform
