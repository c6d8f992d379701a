#include "ibkr/tws/records.hpp"

namespace quillterm::ibkr::tws {

NoticeKind classify_notice(int id, int code) {
  const bool broken_link = code == 2103 || code == 2105 || code == 2110 || code == 2157;
  // Connection-wide 21xx codes are farm and data notices, except the ones saying a link broke.
  // An id of -1 alone says nothing: 326 (client id in use) comes with -1 too.
  if (id == -1 && code >= 2100 && code <= 2199 && !broken_link) return NoticeKind::Info;
  if (code == 1100 || code == 1101 || code == 1102 || code == 1300 || broken_link) {
    return NoticeKind::Connectivity;
  }
  if (code == 399 || code == 2109 || code == 2137 || code == 10167 || code == 10349) {
    return NoticeKind::Warning;
  }
  return NoticeKind::Error;
}

}  // namespace quillterm::ibkr::tws
