// A unified-style line diff of two texts for test failure messages: the
// common head and tail are trimmed, the rest is compared line by line
// (longest common subsequence) and shown with a few lines of context.
#pragma once

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace zeb_test {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "" when the texts are equal; otherwise "--- <expected_name>", "+++
// <actual_name>" and hunks of " ", "-" and "+" lines. A differing middle too
// large to compare (over max_cells line pairs) is shown as its first
// differing lines instead.
inline std::string UnifiedLineDiff(const std::string& expected, const std::string& actual,
                                   const std::string& expected_name, const std::string& actual_name,
                                   std::size_t context = 3, std::size_t max_cells = 16'000'000) {
  if (expected == actual) return {};
  const std::vector<std::string> a = SplitLines(expected);
  const std::vector<std::string> b = SplitLines(actual);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;

  std::ostringstream out;
  out << "--- " << expected_name << "\n+++ " << actual_name << "\n";
  if (n == 0 && m == 0) {
    out << "(the texts differ only in line ends)\n";
    return out.str();
  }
  if ((n + 1) * (m + 1) > max_cells) {
    out << "@@ first difference at line " << head + 1 << " @@\n";
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 20); ++i) out << "-" << a[head + i] << "\n";
    for (std::size_t i = 0; i < std::min<std::size_t>(m, 20); ++i) out << "+" << b[head + i] << "\n";
    return out.str();
  }

  // lcs[i][j]: common lines of a[head+i..] and b[head+j..] within the middle.
  std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  // The edit script over the whole texts: ' ', '-' or '+' with the line.
  std::vector<std::pair<char, std::string>> script;
  for (std::size_t i = 0; i < head; ++i) script.emplace_back(' ', a[i]);
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[head + i] == b[head + j]) {
      script.emplace_back(' ', a[head + i]);
      ++i, ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      script.emplace_back('-', a[head + i++]);
    } else {
      script.emplace_back('+', b[head + j++]);
    }
  }
  for (std::size_t k = a.size() - tail; k < a.size(); ++k) script.emplace_back(' ', a[k]);

  // Hunks: changed lines with up to `context` unchanged lines around them.
  std::vector<bool> shown(script.size(), false);
  for (std::size_t k = 0; k < script.size(); ++k) {
    if (script[k].first == ' ') continue;
    const std::size_t from = k > context ? k - context : 0;
    const std::size_t to = std::min(script.size(), k + context + 1);
    for (std::size_t s = from; s < to; ++s) shown[s] = true;
  }
  std::size_t line_a = 1, line_b = 1;
  for (std::size_t k = 0; k < script.size(); ++k) {
    if (shown[k] && (k == 0 || !shown[k - 1])) out << "@@ -" << line_a << " +" << line_b << " @@\n";
    if (shown[k]) out << script[k].first << script[k].second << "\n";
    if (script[k].first != '+') ++line_a;
    if (script[k].first != '-') ++line_b;
  }
  return out.str();
}

}  // namespace zeb_test
