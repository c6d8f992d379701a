// Writes a seed corpus for tws_fuzz: every message layout the client reads, built by the fake
// gateway's writers, once as a direct payload and once as a stream of frames.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"

namespace wm = quillterm::fakes::tws_msg;
using quillterm::fakes::tws_frame;
using quillterm::fakes::TwsFields;

// Builds a list of gateway messages with the fake gateway's writers, frames each one, and writes
// one seed file per message plus three files holding all frames joined into one stream. The first
// byte of each file sets tws_fuzz's mode: odd for a direct payload, even for a stream fed in reads
// of (byte / 2 + 1) bytes. A wrong argument count prints the usage and returns 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_tws_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::vector<TwsFields> messages = {
      wm::version_answer(193, "20250102 09:30:00 EST"),
      wm::managed_accounts("DU1, U2,,"),
      wm::next_valid_id(1001),
      wm::error(-1, 2104, "Market data farm connection is OK:usfarm"),
      wm::error(7, 201, "Order rejected - reason: Soci\\u00e9t\\u00e9 \\ud83d\\ude00", "{}"),
      wm::position({}),
      wm::position_end(),
      wm::order_status({}),
      wm::open_order_end(),
      wm::account_summary(9001, "DU1", "NetLiquidation", "1.5", "USD"),
      wm::account_summary_end(9001),
      wm::pnl(9002, "1.5", "1.7976931348623157E308", ""),
      wm::symbol_samples(9003, {wm::SymbolSampleSpec{}, wm::SymbolSampleSpec{}}),
      wm::contract_details(9004, {}),
      wm::contract_details_end(9004),
      {"11", "1", "exec"},
      {"777", "1"},
  };
  // Three open-order layouts: the default, one with each optional group present once, and a PEG
  // BENCH order with a condition and an empty delta-neutral order type.
  wm::OpenOrderSpec plain;
  messages.push_back(wm::open_order(plain));
  wm::OpenOrderSpec groups;
  groups.comboLegs = 1;
  groups.orderComboLegPrices = 1;
  groups.smartComboParams = 1;
  groups.scale = groups.hedge = groups.deltaNeutralContract = true;
  groups.algoParams = 1;
  messages.push_back(wm::open_order(groups));
  wm::OpenOrderSpec cond;
  cond.orderType = "PEG BENCH";
  cond.conditions = 1;
  cond.deltaNeutralOrderType = "";
  messages.push_back(wm::open_order(cond));
  wm::ContractDetailsSpec fund;
  fund.secType = "FUND";
  fund.secIds = {{"ISIN", "X"}, {"CUSIP", "Y"}};
  fund.ineligibilityReasons = {{"1", "why"}};
  messages.push_back(wm::contract_details(1, fund));

  std::string stream;
  int n = 0;
  for (const auto& m : messages) {
    std::string frame = tws_frame(m);
    stream += frame;
    // Dropping the frame's first four bytes leaves the payload, and the leading 0x01 is odd, so
    // tws_fuzz decodes it directly.
    std::ofstream(dir + "/payload-" + std::to_string(n++), std::ios::binary)
        << '\x01' << frame.substr(4);
  }
  // All three bytes are even: 0xfe gives 254 / 2 + 1 = 128 bytes per read, 0x00 gives one byte per
  // read, and 0x0c gives 12 / 2 + 1 = 7.
  std::ofstream(dir + "/stream-whole", std::ios::binary) << '\xfe' << stream;
  std::ofstream(dir + "/stream-bytes", std::ios::binary) << '\x00' << stream;
  std::ofstream(dir + "/stream-7", std::ios::binary) << '\x0c' << stream;
  return 0;
}
