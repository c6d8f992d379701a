// The fake DXtrade platform as a program of its own, for measurements of the running terminal
// from outside (bench/live_measure.sh): login, then a stream whose snapshot carries a day of
// orders in one ORDERS message, and on request the whole list pushed again.
//
//   live_platform [ORDERS]          (10000 when not given)
//
// Prints "base_url URL" and "service NAME" (the key-store service the program must use, by
// QUILLTERM_KEYRING_SERVICE; its entries are removed when this program ends), then reads
// commands from standard input, one a line, and answers each with one line:
//   push    the whole list again in one ORDERS frame, with one order more at its end than the
//           last one ("pushed N", N the orders in it), to the stream opened last
//   quit    (or the end of the input) ends the platform
#include <fmt/core.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/dx_orders.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"
#include "tests/support/test_keyring.hpp"

namespace {

using quillterm::testing::FakeHttpResponse;
using quillterm::testing::FakeWsStep;

std::string tracked(const std::string& text) {
  return fmt::format("{}|{}", text.size(), text);  // ASCII: bytes are code units
}

std::string orders_message(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += quillterm::bench::dx_order_json(i, "PAPER1");
  }
  return tracked(R"({"type":"ORDERS","accountId":"PAPER1","body":[)" + body + "]}");
}

}  // namespace

int main(int argc, char** argv) {
  const int orders = argc > 1 ? std::stoi(argv[1]) : 10'000;
  quillterm::testing::TestCredentials keyring;
  quillterm::testing::FakeDxTradeHttp fake;
  fake.route("GET", "/",
             FakeHttpResponse::html(
                 200, R"(<html><head><meta name="csrf" content="tok-live"></head></html>)")
                 .header("Set-Cookie", "SID=page; Path=/"));
  fake.route("POST", "/api/auth/login",
             FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":true}})")
                 .header("Set-Cookie", "AUTH=ok; Path=/"));
  for (const char* path : {"/api/accounts/switch", "/api/orders/historyToOrders"})
    fake.route("POST", path, FakeHttpResponse::json(200, "{}"));
  for (const char* path :
       {"/api/users/settings", "/api/instruments/subscribeInstrumentSymbols", "/api/marketdata"})
    fake.route("PUT", path, FakeHttpResponse::json(200, "{}"));
  const std::string accounts =
      R"({"currentAccount":{"id":"PAPER1","accountCode":"PAPER1","paperMoney":true},)"
      R"("availableAccounts":[{"id":"PAPER1","accountCode":"PAPER1","paperMoney":true}]})";
  const std::string snapshot =
      "aaaaaaaa-0000-0000-0000-00000000b0b0|" +
      tracked(R"({"type":"ACCOUNTS","accountId":"PAPER1","body":)" + accounts + "}") +
      orders_message(orders);
  // Every stream opened (the connect may open two) gets the snapshot.
  for (int i = 0; i < 4; ++i) fake.ws().script({.steps = {FakeWsStep::text(snapshot)}});

  std::cout << "base_url " << fake.base_url() << "\nservice " << keyring.service() << std::endl;
  int pushed = orders;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line == "push") {
      const std::size_t streams = fake.ws().count();
      if (streams == 0) {
        std::cout << "no stream" << std::endl;
        continue;
      }
      fake.ws().push(streams - 1, FakeWsStep::text(orders_message(++pushed)));
      std::cout << "pushed " << pushed << std::endl;
      continue;
    }
    std::cout << "unknown command" << std::endl;
  }
  return 0;
}
