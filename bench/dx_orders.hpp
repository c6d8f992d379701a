// A day's DXtrade orders as the platform sends them, the same for every benchmark: a filled
// limit order per index, on fifty symbols, opening and closing by turns of fifty.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace quillterm::bench {

inline std::string dx_order_json(int i, std::string_view account) {
  return fmt::format(
      R"({{"account":"{}","orderId":{},"orderCode":"dxt-ord-{:06}","version":3,)"
      R"("clientOrderId":"c-88f1e2-{}","actionCode":"NEW","legCount":1,"type":"LIMIT",)"
      R"("status":"FILLED","finalStatus":true,)"
      R"("legs":[{{"instrument":"SYM{:02}","positionEffect":"{}","price":189.25,"legRatio":1,)"
      R"("quantity":100,"filledQuantity":100,"remainingQuantity":0,"averagePrice":189.2}}],)"
      R"("orderChainId":{},"quantity":100,"limitPrice":189.25,"averagePrice":189.2,)"
      R"("filledQuantity":100,"remainingQuantity":0,"timeInForce":"DAY",)"
      R"("instruments":{{"SYM{:02}":{{"symbol":"SYM{:02}","type":"STOCK"}}}},)"
      R"("createdTime":{},"modifiedTime":{},"rejectReason":null}})",
      account, 123456789 + i, i, i, i % 50, (i / 50) % 2 ? "CLOSING" : "OPENING", 223456789 + i,
      i % 50, i % 50, 1700000000123LL + i * 1000, 1700000001456LL + i * 1000);
}

}  // namespace quillterm::bench
