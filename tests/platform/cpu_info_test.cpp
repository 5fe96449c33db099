/*
 * Feeds the brand reader a fake processor in place of the real instruction, so that results don't
 * depend on the host. SetFakeBrand fills the shared globals and must run before each read through
 * FakeCpuid, which serves them by leaf. The last test uses the real processor and can check just
 * the length.
 */
#include "platform/cpu_info.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zp = Zephorama::platform;

namespace {

// A processor whose brand function returns kBrand, 48 bytes in leaf order.
char g_brand[48];
std::uint32_t g_highest_leaf = 0;

zp::CpuidResult FakeCpuid(std::uint32_t leaf) {
  zp::CpuidResult r;
  if (leaf == 0x80000000u) {
    r.eax = g_highest_leaf;
  } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
    std::uint32_t words[4];
    // Each leaf covers 16 bytes: 0x80000003 starts at offset 16.
    std::memcpy(words, g_brand + (leaf - 0x80000002u) * 16, sizeof(words));
    r = {words[0], words[1], words[2], words[3]};
  }
  return r;
}

void SetFakeBrand(const std::string& text, std::uint32_t highest_leaf) {
  // Zero fill ends shorter texts; a text of 48 characters leaves no terminator at all.
  std::memset(g_brand, 0, sizeof(g_brand));
  std::memcpy(g_brand, text.data(), std::min(text.size(), sizeof(g_brand)));
  g_highest_leaf = highest_leaf;
}

}  // namespace

TEST(CpuBrand, ReadsTheThreeBrandLeavesAndKeepsLeadingBlanks) {
  SetFakeBrand("      Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", 0x80000008u);
  EXPECT_EQ(zp::ReadCpuBrand(FakeCpuid), "      Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  SetFakeBrand("AMD Ryzen", 0x80000004u);
  EXPECT_EQ(zp::ReadCpuBrand(FakeCpuid), "AMD Ryzen");
  SetFakeBrand(std::string(48, 'x'), 0x80000004u);
  EXPECT_EQ(zp::ReadCpuBrand(FakeCpuid), std::string(48, 'x')) << "a full area still ends";
}

TEST(CpuBrand, OlderProcessorsHaveNoBrand) {
  // The highest leaf is one short of 0x80000004, so the reader must give nothing even though the
  // brand area holds text.
  SetFakeBrand("ignored", 0x80000003u);
  EXPECT_EQ(zp::ReadCpuBrand(FakeCpuid), "");
}

TEST(CpuBrand, RealProcessorGivesAtMost48Characters) {
  EXPECT_LE(zp::ReadCpuBrand().size(), 48u);
}
