// A fixture for tests of the MORV routing shim with clients: the shim
// started through the network service, clients of either family bound up
// against the host stand-in, and route tables bound for them.
#pragma once

#include <zil/zil_rtg_morv.h>

#include <morv/host_ctl.h>

#include <arpa/inet.h>

#include <cstring>

#include "../rtg_test_shim.h"

namespace morvtest {

using namespace rtgtest;

constexpr uint32_t kTable = 7;
constexpr uint32_t kOspf = 0x400;
constexpr uint32_t kBgp = 0x1000;

class MorvClients : public RtgTest {
 protected:
  void SetUp() override {
    RtgTest::SetUp();
    ASSERT_EQ(zil_rtg_register_shim_morv_kelt(), 0u);
    registered_.push_back(0);
    ASSERT_EQ(zil_netinfra_init(0), 0u);
  }
  // Bind a client of a family up: its handle (0 on failure).
  zil_rtg_clienth bind_client(uint32_t afi, zil_proto protocol, const char *tag, zdmh zdm = 0) {
    zil_rtg_bind_attr a = make_attr(tag, zdm);
    a.protocol = protocol;
    a.afi = afi;
    zil_async_req req = make_req(nullptr);
    zil_rtg_clienth h = 0;
    future f{};
    if (zil_rtg_bind_async(&a, nullptr, &req, &h, &f) != 0) return 0;
    EXPECT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_bind_result r{};
    EXPECT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
    EXPECT_EQ(r.op_status, 0u);
    return r.op_status == 0 ? h : 0;
  }
  // The client's host client id, by its pib name.
  static uint32_t host_id(uint32_t afi, const char *pib_name) {
    return host_kelt_client_find(afi, pib_name);
  }
};

// Socket addresses from text.
inline void set_prefix(zil_rtg_l3_ucast_route *v, const char *text, uint16_t len) {
  const uint32_t afi = strchr(text, ':') != nullptr ? ZIL_RTG_AFI_IPV6 : ZIL_RTG_AFI_IPV4;
  ASSERT_EQ(zil_rtg_l3_ucast_prefix_set(afi, text, len, &v->prefix), 0u);
}
inline void set_nh(zil_rtg_l3_ucast_next_hop *v, const char *text) {
  const uint32_t afi = strchr(text, ':') != nullptr ? ZIL_RTG_AFI_IPV6 : ZIL_RTG_AFI_IPV4;
  ASSERT_EQ(zil_rtg_l3_ucast_nh_addr_set(afi, text, v), 0u);
}

inline uint32_t ip4(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

}  // namespace morvtest
