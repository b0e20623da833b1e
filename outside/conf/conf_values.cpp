// conf_values.cpp — the rules by which a setting's text becomes a field value: unsigned
// 16-bit numbers and truth values.
#include "conf_internal.h"

#include <array>

namespace conf_detail {

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

namespace {

int DigitValue(char c, unsigned base) {
  int digit = -1;
  if (c >= '0' && c <= '9') digit = c - '0';
  else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
  return digit >= 0 && static_cast<unsigned>(digit) < base ? digit : -1;
}

}  // namespace

std::string FoldCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool ParseUnsigned16(std::string_view text, uint16_t& value, const char*& why) {
  why = "not a whole number from 0 to 65535";
  std::string_view digits = TrimBlanks(text);
  unsigned base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  uint32_t result = 0;
  for (char c : digits) {
    const int digit = DigitValue(c, base);
    if (digit < 0) return false;
    result = result * base + static_cast<uint32_t>(digit);
    if (result > 0xFFFF) {
      why = "out of range for an unsigned 16-bit value (0 to 65535)";
      return false;
    }
  }
  value = static_cast<uint16_t>(result);
  return true;
}

bool ParseTruth(std::string_view text, int32_t& value, const char*& why) {
  why = "not a truth value (0/1, yes/no, true/false, on/off)";
  struct Word {
    std::string_view text;
    int32_t value;
  };
  static constexpr std::array<Word, 8> kWords{{{"0", 0}, {"1", 1}, {"no", 0}, {"yes", 1},
                                              {"false", 0}, {"true", 1}, {"off", 0},
                                              {"on", 1}}};
  const std::string folded = FoldCase(TrimBlanks(text));
  for (const Word& word : kWords) {
    if (folded == word.text) {
      value = word.value;
      return true;
    }
  }
  return false;
}

}  // namespace conf_detail
