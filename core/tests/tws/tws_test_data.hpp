// Reference data shared by the TWS client tests.
#pragma once

#include <string>
#include <vector>

namespace tws_test {

// placeOrder as IB's own client sends "BUY 100 AAPL LMT 150.25 DAY" with order id 1001 at
// server version 193, field by field.
inline std::vector<std::string> official_lmt_order() {
  const std::string M = "1.7976931348623157e+308";
  const std::string U = "2147483647";
  return {
      "3", "1001", "0", "AAPL", "STK", "",   "",    "",    "",    "SMART",   // 0-9
      "",  "USD",  "",  "",     "",    "",   "BUY", "100", "LMT", "150.25",  // 10-19
      "",  "DAY",  "",  "",     "",    "0",  "",    "1",   "0",   "0",       // 20-29
      "0", "0",    "0", "0",    "0",   "",   "0",   "",    "",    "",        // 30-39
      "",  "",     "",  "0",    "",    "-1", "0",   "",    "",    "0",       // 40-49
      "",  "",     "0", "0",    "",    "0",  "",    "",    "",    "",        // 50-59
      "",  "0",    "",  "",     "",    "",   "0",   "",    "",    "",        // 60-69
      "",  "",     "",  "",     "",    "",   "",    "0",   "",    "",        // 70-79
      "0", "0",    "",  "",     "0",   "",   "0",   "0",   "0",   "0",       // 80-89
      "",  M,      M,   M,      M,     M,    "0",   "",    "",    "",        // 90-99
      M,   "",     "",  "",     "",    "0",  "0",   "0",   "",    U,         // 100-109
      U,   "0",    "",  "",     "",    "0",  "0",   U,                       // 110-117
  };
}

}  // namespace tws_test
