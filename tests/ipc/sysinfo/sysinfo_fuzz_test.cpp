// Seeded random mutation of the host's answers: statistics, process and
// entity responses with bytes flipped, lengths changed and messages cut or
// grown. Whatever comes, a call returns one of its results, reads nothing
// outside what was delivered (the sanitiser builds see to that) and leaves
// nothing behind.
#include <cerrno>
#include <random>

#include "sysinfo_host.h"

namespace zil::test::sysinfo {
namespace {

ZIL_TEST_SUITE_KEEPS(SysinfoFuzz, mem_bit(ZIL_MEM_ZDT));

constexpr int kRounds = 1500;

// A valid answer, mutated: some bytes replaced, the stated length or the
// status changed, the message cut or grown.
Bytes mutate(Bytes m, std::mt19937 &rng) {
  std::uniform_int_distribution<int> pick(0, 7);
  const int flips = pick(rng);
  for (int i = 0; i < flips && !m.empty(); ++i)
    m[std::uniform_int_distribution<size_t>(0, m.size() - 1)(rng)] =
        static_cast<unsigned char>(rng());
  switch (pick(rng)) {
    case 0:
      put32(m, 4, static_cast<uint32_t>(rng()));
      break;
    case 1:
      m.resize(std::uniform_int_distribution<size_t>(0, m.size())(rng));
      break;
    case 2:
      m.resize(m.size() + std::uniform_int_distribution<size_t>(1, 300)(rng),
               static_cast<unsigned char>(rng()));
      break;
    case 3:
      if (m.size() >= 12) put32(m, 8, rng() & 1);
      break;
    default:
      break;
  }
  return m;
}

class SysinfoFuzz : public SysinfoTest {};

TEST_F(SysinfoFuzz, MutatedAnswersAreReadSafely) {
  std::mt19937 rng(20261227);
  const host_chdb_chassis chassis{0, 7, 16, 6, 4, 3};
  host_chdb_set_chassis(&chassis);
  const Process process{1, 2, 3, 4, 5, "name", "1", "2", "3"};
  const Entity entity{1, true, "e", "h", "f", "s", "n", "p", "q", "FanBay-1"};
  // Each service answers a mutated message to its first request (and a few
  // later ones); a walk ends when one is refused or after a few answers.
  int answered = 0;
  host_.script_stats([&](const Bytes &, Bytes *r) {
    *r = mutate(response(stats_data(Stats{1, 2, 3, 4, 5})), rng);
    return true;
  });
  host_.script_process([&](const Bytes &, Bytes *r) {
    *r = ++answered > 3 ? response({}, 2) : mutate(response(process_data(process)), rng);
    return true;
  });
  host_.script_entity([&](const Bytes &, Bytes *r) {
    if (++answered > 3) {
      *r = response({}, 2);
      return true;
    }
    Bytes e = entity_data(entity);
    // Texts that fill their fields, so a mutated terminator matters.
    for (size_t off : {788u, 1043u, 1298u, 1553u, 1808u, 2384u, 2465u, 2524u})
      std::memset(e.data() + off, 'k', 60);
    *r = mutate(response(e), rng);
    return true;
  });
  for (int round = 0; round < kRounds; ++round) {
    answered = 0;
    uint64_t v = 0;
    uint32_t used = 0;
    zil_list *list = nullptr;
    const uint32_t a = zil_sysinfo_get_system_cpu_utilization(0, round % 400 - 50, &v, &used);
    EXPECT_TRUE(a == 0 || a == 14) << a;
    const uint32_t b = zil_sysinfo_get_process_list(0, round % 400, &list, &used);
    EXPECT_TRUE(b == 0 || b == 2) << b;
    EXPECT_EQ(b == 0, list != nullptr);
    EXPECT_EQ(zil_sysinfo_cleanup_process_list(&list), 0u);
    answered = 0;
    const uint32_t c = zil_sysinfo_get_fru_list(0, &list);
    EXPECT_TRUE(c == 0 || c == 2) << c;
    for (zil_list_elem *e = list ? list->head : nullptr; e; e = e->next) {
      const char *t = nullptr;
      ASSERT_EQ(zil_sysinfo_get_fru_alarm_type(static_cast<zil_sysinfo_fru *>(e->data), &t), 0u);
      EXPECT_LT(std::strlen(t), 256u);
    }
    EXPECT_EQ(zil_sysinfo_cleanup_fru_list(&list), 0u);
  }
  host_chdb_set_chassis(nullptr);
}

}  // namespace
}  // namespace zil::test::sysinfo
