// The partition service: this partition's id and its MAC address.
#include <cerrno>

#include <morv/vesp.h>

#include "sysinfo_int.h"

namespace zil::sysinfo {

uint16_t partition_id() { return vespcmn_kcx_id_get(); }

uint32_t partition_mac(uint8_t *mac) {
  int32_t status = -1;
  const uint8_t *addr =
      kcx_mac_addr_get(static_cast<uint16_t>(vesp_kcx_get() & 0xFFFFu), &status);
  if (status != 0 || !addr) return EFAULT;
  std::memcpy(mac, addr, 6);
  return 0;
}

}  // namespace zil::sysinfo
