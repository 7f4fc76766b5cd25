#pragma once
// Reading the checked-in test data (tests/testdata) and writing bytes as hex
// in tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/fs.h"

namespace zel::testing {

// The text of tests/testdata/<path>; a failed read fails the test and gives "".
inline std::string Testdata(const std::string& path) {
  auto text = ReadFile(std::string(ZEL_TESTDATA_DIR) + "/" + path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

// Bytes from pairs of hex digits (test tables only: no checks).
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace zel::testing
