// The configuration file: its records, reading it from TOML text, the default
// path and writing it back in a fixed layout.
//
//   auto cfg = Config::from_toml(text);          // Error::Config with the reader's text
//   if (cfg) cfg->save();                        // $HOME/.config/quillterm/config.toml
//
// The broker credentials live in the kernel key store, not here: see keystore.hpp
// (included below, so that one include gives the whole module).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/keystore.hpp"
#include "error.hpp"

namespace quillterm {

// Written in the file as "dxtrade" or "ibkr".
enum class BrokerType { dxtrade, ibkr };

struct BrokerConfig {
  BrokerType broker_type = BrokerType::dxtrade;
  std::string base_url;  // required in the file; empty for Interactive Brokers
  std::optional<std::string> gateway_address;  // "host:port" of TWS / IB Gateway
  std::optional<std::int32_t> client_id;       // TWS API client id
  // Only in a hand-written file; start-up moves them into the key store and
  // save() never writes them.
  std::optional<std::string> username;
  std::optional<std::string> password;

  friend bool operator==(const BrokerConfig&, const BrokerConfig&) = default;
};

struct AccountConfig {
  std::optional<std::string> id;  // account to make current after connecting
  bool allow_live = false;        // permits trading on accounts that are not paper

  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

struct TuiConfig {
  std::uint64_t refresh_ms = 100;        // longest wait for input per turn
  std::optional<std::string> debug_log;  // "~/" is expanded by the caller

  friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};

struct HotkeyBinding {
  std::string key;     // e.g. "Shift+!"
  std::string action;  // "limit_buy", "limit_sell", "close_half", "close_position"
  std::optional<double> quantity;
  std::optional<double> price_offset;

  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  // Reading gives config::default_hotkeys() when the file has no `hotkeys`
  // key; a default-constructed record has none.
  std::vector<HotkeyBinding> hotkeys;
  std::optional<std::string> theme;  // kept and written back, read by nobody

  friend bool operator==(const Config&, const Config&) = default;

  // Reads a whole file's text. Keys the schema does not name are ignored;
  // when `ignored` is given it receives one line for each, in the order of the
  // file ("config: unknown key account.allow_lve (line 9) ignored"; "section"
  // for a table), and is left alone when the read fails. On failure the Error::Config message is
  // the reader's text alone (what is wrong, the key, and the line and column when known), for the
  // caller to place in its own message.
  static Result<Config> from_toml(std::string_view text,
                                  std::vector<std::string>* ignored = nullptr);

  // Writes the whole configuration, never the user name or password, to
  // `path`, or to config::default_config_path() when it is absent or empty.
  // Creates missing directories. The file is replaced whole or not at all
  // (a temporary file beside it, flushed to disk, then renamed over it): a
  // failed save leaves the old file as it was; temporaries of that name left
  // by killed saves and older than a minute are removed. An existing file
  // keeps its permission bits, a new one gets 0600. A symbolic link stays
  // one: the file at the end of its chain is written (made, with its
  // directories, when it is not there yet).
  Result<void> save(const std::optional<std::filesystem::path>& path = std::nullopt) const;
};

namespace config {

// The six standard order keys, a fresh list on every call.
std::vector<HotkeyBinding> default_hotkeys();

// $HOME/.config/quillterm/config.toml; Error::Config "Cannot determine home
// directory" when HOME is unset or not valid UTF-8. An empty HOME gives the
// relative path ".config/quillterm/config.toml".
Result<std::filesystem::path> default_config_path();

// "dxtrade" or "ibkr".
std::string_view broker_type_name(BrokerType t);

// True when `url` begins with "https://" or "http://", in any letter case (a scheme's case
// carries no meaning). The HTTP client would take a URL without a scheme for plain http, so
// the login goes out only over one that the configuration names.
bool names_web_scheme(std::string_view url);

// Why the DXtrade back end may not use `base_url`, as the text to show: "base_url must begin
// with https:// or http:// — got \"127.0.0.1:45030/trade\"" (the text quoted as in the file,
// so that a stray blank or control character shows); none when it names its scheme.
std::optional<std::string> base_url_fault(std::string_view base_url);

}  // namespace config
}  // namespace quillterm
