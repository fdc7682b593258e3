// The FRU list: the entity walk (each answer sent back as it came), FRUs
// only, texts bounded by their fields, slots numbered from the chassis;
// the MAC address of the partition and the unsupported compute nodes.
#include <cerrno>

#include "sysinfo_host.h"

namespace zil::test::sysinfo {
namespace {

ZIL_TEST_SUITE_KEEPS(SysinfoFru, mem_bit(ZIL_MEM_ZDT));

class SysinfoFru : public SysinfoTest {
 protected:
  void SetUp() override {
    SysinfoTest::SetUp();
    const host_chdb_chassis chassis{0, 7, 16, 6, 4, 3};  // S 16, F 6, P 4
    host_chdb_set_chassis(&chassis);
  }
  // Cleanup accepts a list that is already null, so tests may free it themselves. The base class
  // goes last, undoing SetUp in reverse.
  void TearDown() override {
    EXPECT_EQ(zil_sysinfo_cleanup_fru_list(&list_), 0u);
    host_chdb_set_chassis(nullptr);
    SysinfoTest::TearDown();
  }
  // The pointers are borrowed from list_ and die with its cleanup. A null list gives an empty
  // vector.
  std::vector<const zil_sysinfo_fru *> records() const {
    std::vector<const zil_sysinfo_fru *> out;
    for (zil_list_elem *e = list_ ? list_->head : nullptr; e; e = e->next)
      out.push_back(static_cast<const zil_sysinfo_fru *>(e->data));
    return out;
  }
  zil_list *list_ = nullptr;
};

int64_t slot(const zil_sysinfo_fru *f) {
  // A starting value no case expects: a getter that returned 0 without writing would show up as
  // 12345, not as a slot or -1.
  int64_t v = 12345;
  EXPECT_EQ(zil_sysinfo_get_fru_slot(f, &v), 0u);
  return v;
}

std::string text(uint32_t (*get)(const zil_sysinfo_fru *, const char **),
                 const zil_sysinfo_fru *f) {
  const char *t = nullptr;
  EXPECT_EQ(get(f, &t), 0u);
  // A std::string must not be built from a null pointer, so a getter that left it null yields a
  // visible marker.
  return t ? t : "<null>";
}

// Line cards and supervisors keep their own number; the other kinds are placed after them. With S
// 16, F 6, P 4, FabricSlot-2 is 16 + 2 = 18, PowerSupplyBay-1 is 16 + 6 + 1 = 23 and FanBay-3 is
// 16 + 6 + 4 + 3 = 29.
TEST_F(SysinfoFru, SlotsAreNumberedFromTheChassis) {
  struct Case {
    const char *slot_name;
    int64_t slot;
  };
  // A name without a dash gives -1. What follows the first dash is read as a signed number, so
  // "FabricSlot--2" is 16 - 2 = 14, and text that is no number counts as 0: "Chassis-x" lands on
  // 28, the base from which Module-5 reaches 33.
  const Case cases[] = {
      {"LinecardSlot-3", 3},   {"SupSlot-1", 1},        {"FabricSlot-2", 18},
      {"PowerSupplyBay-1", 23}, {"FanBay-3", 29},       {"Module-5", 33},
      {"Module", -1},           {"LinecardSlot", -1},   {"FanBay", -1},
      {"FabricSlot--2", 14},    {"Chassis-x", 28},      {"", -1},
      {"SupSlotFanBay-1", 1},   // the kinds are tried in order
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.slot_name);
    host_.entities = {{1, true, "unit", "", "", "", "", "", "", c.slot_name}};
    ASSERT_EQ(zil_sysinfo_get_fru_list(0, &list_), 0u);
    EXPECT_EQ(slot(records().at(0)), c.slot);
    // Freed in each round, since the next call stores a new pointer in list_ and TearDown only
    // frees the last one.
    EXPECT_EQ(zil_sysinfo_cleanup_fru_list(&list_), 0u);
  }
}

// The second entity is no FRU: it is missing from the list, but the walk still has to send it back
// to get from the first to the third.
TEST_F(SysinfoFru, OnlyFrusAreListedAndEveryRecordGoesBackAsItCame) {
  host_.entities = {
      {1, true, "Linecard 1", "hw1", "fw1", "sw1", "SN1", "PN1", "PID1", "LinecardSlot-1"},
      {2, false, "Backplane", "", "", "", "", "", "", "Module-1"},
      {3, true, "Fan tray", "hw3", "fw3", "sw3", "SN3", "PN3", "PID3", "FanBay-2"},
  };
  ASSERT_EQ(zil_sysinfo_get_fru_list(0, &list_), 0u);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(text(zil_sysinfo_get_fru_alarm_type, recs[0]), "Linecard 1 Alarm");
  EXPECT_EQ(text(zil_sysinfo_get_fru_hw_version, recs[0]), "hw1");
  EXPECT_EQ(text(zil_sysinfo_get_fru_fw_version, recs[0]), "fw1");
  EXPECT_EQ(text(zil_sysinfo_get_fru_sw_version, recs[0]), "sw1");
  EXPECT_EQ(text(zil_sysinfo_get_fru_serial_no, recs[0]), "SN1");
  EXPECT_EQ(text(zil_sysinfo_get_fru_part_no, recs[0]), "PN1");
  EXPECT_EQ(text(zil_sysinfo_get_fru_product_id, recs[0]), "PID1");
  EXPECT_EQ(text(zil_sysinfo_get_fru_alarm_type, recs[1]), "Fan tray Alarm");
  EXPECT_EQ(slot(recs[1]), 16 + 6 + 4 + 2);

  const std::vector<Bytes> reqs = host_.entity_requests();
  ASSERT_EQ(reqs.size(), 4u);  // three answers and the refused request that ends the walk
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(get32(reqs[i], 0), 2u);
    EXPECT_EQ(get32(reqs[i], 4), kEntitySize);
    const Bytes sent(reqs[i].begin() + kHeader, reqs[i].end());
    // The first request carries an all-zero entity; request i then carries answer i - 1 unchanged.
    // Request 3 thus returns the fan tray and is the one refused.
    EXPECT_EQ(sent, i == 0 ? Bytes(kEntitySize) : entity_data(host_.entities[i - 1]));
  }
}

TEST_F(SysinfoFru, TextsAreCutToTheirFields) {
  // Every byte of the record set: no text is terminated within it.
  host_.script_entity([](const Bytes &req, Bytes *r) {
    // Only the opening request, with its all-zero body, is answered here. For the next one the
    // script declines, and host_.entities is empty, so the walk ends with a single record.
    if (Bytes(req.begin() + kHeader, req.end()) != Bytes(kEntitySize)) return false;
    Bytes e(kEntitySize, 'a');
    const uint32_t flag = 1;
    // The fill would leave 0x61616161 in this word, so it is set to a proper 1.
    std::memcpy(e.data() + 2420, &flag, 4);
    *r = response(e);
    return true;
  });
  ASSERT_EQ(zil_sysinfo_get_fru_list(0, &list_), 0u);
  const zil_sysinfo_fru *f = records().at(0);
  // 255 characters and the terminator make 256 bytes. The name alone uses them up, so nothing of "
  // Alarm" is left; the 63-character texts below fill 64 bytes the same way.
  EXPECT_EQ(text(zil_sysinfo_get_fru_alarm_type, f), std::string(255, 'a'));
  EXPECT_EQ(text(zil_sysinfo_get_fru_fw_version, f), std::string(255, 'a'));
  EXPECT_EQ(text(zil_sysinfo_get_fru_serial_no, f), std::string(63, 'a'));
  EXPECT_EQ(text(zil_sysinfo_get_fru_product_id, f), std::string(63, 'a'));
  // A slot name of nothing but 'a' matches no kind.
  EXPECT_EQ(slot(f), -1);
  // A long name keeps as much of " Alarm" as fits.
  zil_sysinfo_cleanup_fru_list(&list_);
  host_.script_entity([](const Bytes &req, Bytes *r) {
    if (Bytes(req.begin() + kHeader, req.end()) != Bytes(kEntitySize)) return false;
    *r = response(entity_data({1, true, std::string(252, 'n'), "", "", "", "", "", "", ""}));
    return true;
  });
  ASSERT_EQ(zil_sysinfo_get_fru_list(0, &list_), 0u);
  // 252 characters leave room for 3 of the 6 in " Alarm", 255 in all.
  EXPECT_EQ(text(zil_sysinfo_get_fru_alarm_type, records().at(0)), std::string(252, 'n') + " Al");
}

TEST_F(SysinfoFru, NoFruOrNoChassisGivesNoList) {
  // A junk pointer to start with, so that the null afterwards proves the call cleared it. Left in
  // place, it would be passed to the cleanup in TearDown.
  list_ = reinterpret_cast<zil_list *>(&list_);
  EXPECT_EQ(zil_sysinfo_get_fru_list(0, &list_), 2u);  // no entity answered
  EXPECT_EQ(list_, nullptr);
  // An entity did answer this time, but none is a FRU, which counts the same as no answer.
  host_.entities = {{1, false, "Backplane", "", "", "", "", "", "", ""}};
  EXPECT_EQ(zil_sysinfo_get_fru_list(0, &list_), 2u);
  EXPECT_EQ(list_, nullptr);
  // A short entity answer ends the walk.
  host_.script_entity([](const Bytes &, Bytes *r) {
    *r = response(Bytes(kEntitySize - 1, 1));
    return true;
  });
  // The answer is one byte short. The script gives it to every request, so a walk that went on
  // after a short answer would not end.
  EXPECT_EQ(zil_sysinfo_get_fru_list(0, &list_), 2u);
  const host_chdb_chassis broken{5, 0, 0, 0, 0, 0};
  host_chdb_set_chassis(&broken);
  // The short-answer script is still in place, yet the result is now 14 and not 2: a failing
  // chassis lookup is told apart from an empty list.
  EXPECT_EQ(zil_sysinfo_get_fru_list(0, &list_), 14u);
  EXPECT_EQ(list_, nullptr);
}

TEST_F(SysinfoFru, GettersAndCleanupRefuseWhatIsNotTheirs) {
  EXPECT_EQ(zil_sysinfo_get_fru_list(0, nullptr), 22u);
  // The null argument is refused before the host is contacted at all.
  EXPECT_EQ(binds(), 0u);
  host_.entities = {{1, true, "x", "", "", "", "", "", "", ""}};
  ASSERT_EQ(zil_sysinfo_get_fru_list(0, &list_), 0u);
  const zil_sysinfo_fru *f = records().at(0);
  const char *t = nullptr;
  int64_t v = 0;
  EXPECT_EQ(zil_sysinfo_get_fru_part_no(nullptr, &t), 22u);
  EXPECT_EQ(zil_sysinfo_get_fru_part_no(f, nullptr), 22u);
  EXPECT_EQ(zil_sysinfo_get_fru_slot(nullptr, &v), 22u);
  EXPECT_EQ(zil_sysinfo_get_fru_slot(f, nullptr), 22u);
  // The getter has to read the magic to reject a foreign record, so the buffer must be large
  // enough for that read to stay inside it.
  std::vector<unsigned char> zeros(4096);  // larger than a record, magic 0
  EXPECT_EQ(zil_sysinfo_get_fru_serial_no(reinterpret_cast<const zil_sysinfo_fru *>(zeros.data()),
                                          &t),
            22u);
  // A null argument is an error, but a pointer to a null list is not: cleanup nulls the caller's
  // pointer, and so a second call returns 0.
  EXPECT_EQ(zil_sysinfo_cleanup_fru_list(nullptr), 22u);
  EXPECT_EQ(zil_sysinfo_cleanup_fru_list(&list_), 0u);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(zil_sysinfo_cleanup_fru_list(&list_), 0u);
}

TEST_F(SysinfoFru, TheGlobalMacIsThePartitions) {
  uint8_t mac[6] = {};
  EXPECT_EQ(zil_sysinfo_get_global_mac(nullptr), 22u);
  EXPECT_EQ(zil_sysinfo_get_global_mac(mac), 14u);  // partition 0 has none
  const uint8_t addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(host_vesp_set_mac(9, addr), 0);
  // The upper half is filled on purpose; if it were not masked off, the lookup would miss
  // partition 9.
  host_vesp_set_kcx(0xABCD0009u);  // partition 9 in the low 16 bits
  EXPECT_EQ(zil_sysinfo_get_global_mac(mac), 0u);
  EXPECT_EQ(std::memcmp(mac, addr, 6), 0);
  // This setting and the address belong to the host, not to the fixture, so both are put back by
  // hand.
  host_vesp_set_kcx(0);
  ASSERT_EQ(host_vesp_set_mac(9, nullptr), 0);
}

// The arguments are not looked at: a null pointer gets the same 95 here, where the FRU calls
// answer 22.
TEST_F(SysinfoFru, ComputeNodesAreNotSupported) {
  zil_list *l = nullptr;
  EXPECT_EQ(zil_sysinfo_get_compute_node_list(0, &l), 95u);
  EXPECT_EQ(zil_sysinfo_get_compute_node_list(0, nullptr), 95u);
  EXPECT_EQ(zil_sysinfo_cleanup_compute_node_list(&l), 95u);
  EXPECT_EQ(zil_sysinfo_cleanup_compute_node_list_od(nullptr), 95u);
}

}  // namespace
}  // namespace zil::test::sysinfo
