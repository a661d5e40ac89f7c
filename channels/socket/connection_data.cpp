/*
 * Grows a body buffer in steps: a body announced as 200000 bytes gets room for 65537, then 131074,
 * then 200001, unless the next piece needs more at once.
 */
#include "socket/connection_data.h"

#include <algorithm>

#include "platform/memory.h"

namespace {
constexpr std::size_t kFirstBodyRoom = 65536;
}

CConnectionData::~CConnectionData() = default;

bool reserve_body(char **buffer, std::size_t *capacity, std::size_t needed, std::size_t announced) {
  if (needed <= *capacity) return true;
  std::size_t room = std::max(*capacity * 2, std::min(announced, kFirstBodyRoom) + 1);
  room = std::max(needed, std::min(room, announced + 1));
  void *grown = qaw_realloc(*buffer, room);
  if (!grown) return false;
  *buffer = static_cast<char *>(grown);
  *capacity = room;
  return true;
}
