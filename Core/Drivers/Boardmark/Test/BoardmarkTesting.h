// Helpers of the Boardmark tests.
#pragma once

#include <cctype>
#include <string>

namespace korsim::testing {

// The text with every "line:<digits>" of the decoder's error lines written "line:N".
inline std::string WithoutLineNumbers(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 5, "line:") == 0 && i + 5 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 5]))) {
      out += "line:N";
      for (i += 5; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); i++) {
      }
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

inline bool StartsWith(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

}  // namespace korsim::testing
