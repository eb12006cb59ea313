/*
 * Names each ChannelError in one lowercase word, a string literal nobody frees; a value outside
 * the enum gives "unknown".
 */
#include "core/channel.h"

namespace omvi::core {

const char* to_string(ChannelError e) {
  switch (e) {
    case ChannelError::closed: return "closed";
    case ChannelError::full: return "full";
    case ChannelError::empty: return "empty";
    case ChannelError::timeout: return "timeout";
    case ChannelError::cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace omvi::core
