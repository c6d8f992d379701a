// An order in the compact form it waits in for the order log's file: the fields the log
// writes (its columns and its JSON text), present ones only, in one buffer. An Order takes
// over 800 bytes whatever it holds; a locked or full file may keep a day's orders waiting,
// and in this form they take what their texts take.
//
//   std::string p = order_logger::pack_order(order);
//   Order back = order_logger::unpack_order(p);   // the same log JSON and columns
#pragma once

#include <string>
#include <string_view>

#include "types.hpp"

namespace quillterm::order_logger {

std::string pack_order(const Order& o);
// Only what pack_order made: the fields the log does not write (instruments, the three
// millisecond times) come back absent.
Order unpack_order(std::string_view packed);

}  // namespace quillterm::order_logger
