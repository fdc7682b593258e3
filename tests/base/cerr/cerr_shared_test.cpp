// Registration, publication into shared memory and lookup of text tables,
// across processes, and what happens when another process left the shared
// segments damaged, half-written or locked.
#include <zil/zil_cerr.h>
#include <zil/zil_mem.h>
#include <zil/zil_shm.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zil_testing.h"

namespace {

// Registered tables, the cache of mapped tables and the main thread's
// decode buffer live as long as the process.
ZIL_TEST_SUITE_KEEPS(CerrRegister, zil::test::mem_bit(ZIL_MEM_UTILS));
ZIL_TEST_SUITE_KEEPS(CerrShared, zil::test::mem_bit(ZIL_MEM_UTILS));
ZIL_TEST_SUITE_KEEPS(CerrLookup, zil::test::mem_bit(ZIL_MEM_UTILS));
ZIL_TEST_SUITE_KEEPS(CerrDamage, zil::test::mem_bit(ZIL_MEM_UTILS));

// Values of the first word of the header and of each table segment: kInitialising while a writer
// is filling it, kReady once it may be read.
constexpr uint32_t kReady = 0xABCDEF00;
constexpr uint32_t kInitialising = 0x12341234;
// A state word and a lock word, then one 4-byte slot for each of 8192 subsystems: 8 + 4 x 8192 =
// 32776.
constexpr uint32_t kHeaderSize = 32776;
constexpr uint32_t kLibrarySegmentSize = 1616;  // 76 + 6 x 256, rounded to 8

// The severity is fixed at 5, "fatal", which expected() relies on. For example (300, 1, 22) gives
// 0xA0000000 | 0x960000 | 0x200 | 0x16 = 0xA0960216.
uint32_t make_code(uint32_t subsystem, uint32_t index, uint32_t error) {
  return 0xA0000000u | subsystem << 15 | index << 9 | error;
}

// A one-entry table registered at run time; like every registration it
// stays for the life of the process.
struct TestTable {
  // reg points to info and info to entry inside the same object, so it must be neither moved nor
  // freed after registration.
  zil_cerrno_entry entry;
  zil_cerrno_info info;
  zil_cerrno_reg reg;
};

// Only registers the table. It reaches shared memory with the next zil_cerrno_init or decode,
// which lets a test spoil the record in between.
TestTable *add_table(uint32_t subsystem, const std::string &name, uint32_t major, uint32_t minor,
                     const std::string &text) {
  auto *table = new TestTable{};
  // Matches the index 1 that the tests pass to make_code.
  table->entry.code = 1;
  std::snprintf(table->entry.text, sizeof table->entry.text, "%s", text.c_str());
  // info keeps just the pointer to the name, and the caller's string may be a temporary, so the
  // name is copied to the heap.
  table->info = {{0, 0}, strdup(name.c_str()), subsystem, 1, &table->entry, major, minor};
  table->reg = {ZIL_CERRNO_REG_MAGIC, nullptr, &table->info};
  // The list links this very record and does not copy it, which is why table is never deleted.
  __register_cerrno(&table->reg);
  return table;
}

// The version is part of the name, as in cerr_map.301.1.1, so a newer version gets a segment of
// its own while processes may still have the older one mapped.
std::string table_object(uint32_t subsystem, uint32_t major, uint32_t minor) {
  return "cerr_map." + std::to_string(subsystem) + "." + std::to_string(major) + "." +
         std::to_string(minor);
}

bool object_exists(const std::string &name) {
  // Looks the name up in the file system, so the check itself neither creates nor maps the object.
  return access(("/dev/shm" + zil::test::shm_root() + name).c_str(), F_OK) == 0;
}

// A mapping of a shared object, read and written word by word at the
// offsets of the shared layout.
class Object {
 public:
  // Tests pass size 0 for a segment that should already exist, and the full size where it may have
  // to be created first.
  Object(const std::string &name, uint32_t size) {
    uint32_t existed = 0;
    rc_ = zil_shm_open(name.c_str(), size, &shm_, &existed);
  }
  ~Object() { zil_shm_close(&shm_); }
  bool ok() const { return rc_ == 0; }
  uint32_t size() const { return shm_.size; }
  // The offset is not checked against size(), so it must lie within the segment.
  char *at(uint32_t offset) { return static_cast<char *>(shm_.addr) + offset; }
  uint32_t word(uint32_t offset) {
    uint32_t value;
    // A plain copy, not an atomic load. That is enough here because no other process works on the
    // segment while a test reads or sets words.
    std::memcpy(&value, at(offset), sizeof value);
    return value;
  }
  void set_word(uint32_t offset, uint32_t value) { std::memcpy(at(offset), &value, sizeof value); }

 private:
  zil_shm_hdl shm_{};
  uint32_t rc_;
};

// The header slot of a subsystem as {major, minor}.
std::pair<uint32_t, uint32_t> published_version(uint32_t subsystem) {
  Object header("cerr_map_hdr", 0);
  // Version 0.0 is refused by validation, so {0, 0} can mean "nothing published", both for a
  // missing header and for an empty slot.
  if (!header.ok()) return {0, 0};
  // The slots follow the state and lock words. Version 1.5 is stored as 0x00050001: major in the
  // low half, minor in the high half.
  const uint32_t slot = header.word(8 + 4 * subsystem);
  return {slot & 0xFFFF, slot >> 16};
}

using zil::test::in_child;

// Mapped table segments of this process, from /proc/self/maps.
std::set<std::string> mapped_tables() {
  std::set<std::string> names;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The dot keeps the header out, whose name goes on with an underscore.
    const size_t at = line.find("cerr_map.");
    // The path is the last field of a maps line, so the rest of the line is the object's name.
    // Linux adds " (deleted)" for an unlinked segment, which would then not equal a table_object
    // name.
    if (at != std::string::npos) names.insert(line.substr(at));
  }
  return names;
}

// Returns a copy, which stays valid when the next decode reuses the thread's buffer.
std::string decoded(uint32_t code) { return cerr_strerror(code); }

// Fits codes of severity 5 with errno 22 only, such as those of make_code(s, i, 22).
std::string expected(const std::string &subsystem, const std::string &condition) {
  return "'" + subsystem + "' detected the 'fatal' condition '" + condition + "': " + strerror(22);
}

}  // namespace

TEST(CerrRegister, ValidateInfoRefusesIncompleteTables) {
  static const zil_cerrno_entry entries[2] = {{1, "one"}, {2, "two"}};
  static const zil_cerrno_entry with_empty[2] = {{1, "one"}, {2, ""}};
  // Sits on the limits: 0x1FFF is the largest 13-bit subsystem, and 0.1 is the lowest version that
  // is not 0.0.
  const zil_cerrno_info good = {{0, 0}, "Module", 0x1FFF, 2, entries, 0, 1};
  struct Case {
    const char *what;
    std::function<void(zil_cerrno_info *)> change;
    uint32_t want;
  };
  // The large count fails because 0x01000000 x 256 is already 2^32 before the 76 leading bytes are
  // added. Versions 0x10000 and 0x20000 fail because a header slot keeps 16 bits of each, and both
  // would be stored as 0.
  const Case cases[] = {
      {"a complete table", [](zil_cerrno_info *) {}, 0},
      {"subsystem above 0x1FFF", [](zil_cerrno_info *i) { i->subsystem = 0x2000; }, 0xA0010216},
      {"no name", [](zil_cerrno_info *i) { i->name = nullptr; }, 0xA0010216},
      {"empty name", [](zil_cerrno_info *i) { i->name = ""; }, 0xA0010216},
      {"no entries counted", [](zil_cerrno_info *i) { i->count = 0; }, 0xA0010216},
      {"count whose segment exceeds 32 bits", [](zil_cerrno_info *i) { i->count = 0x01000000; }, 0xA0010216},
      {"no entries", [](zil_cerrno_info *i) { i->entries = nullptr; }, 0xA0010216},
      {"version 0.0", [](zil_cerrno_info *i) { i->minor = 0; }, 0xA0010216},
      {"version 0.0 in the low 16 bits", [](zil_cerrno_info *i) { i->major = 0x10000; i->minor = 0x20000; }, 0xA0010216},
      {"an empty text", [](zil_cerrno_info *i) { i->entries = with_empty; }, 0xA0010216},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the complete table, so a refusal can only come from its one change.
    zil_cerrno_info info = good;
    c.change(&info);
    EXPECT_EQ(zil_cerrno_validate_info(&info), c.want);
  }
  EXPECT_EQ(zil_cerrno_validate_info(nullptr), 0xA0010216u);
}

TEST(CerrRegister, RecordsListNewestFirstAndEachOnce) {
  // The library's own table is registered at load time.
  ASSERT_NE(zil_cerrno_root, nullptr);
  // Taken before anything is added: new records go in at the front, so this one must end up behind
  // them.
  zil_cerrno_reg *library = zil_cerrno_root;
  EXPECT_EQ(library->info->subsystem, 2u);
  EXPECT_STREQ(library->info->name, "ZIL Cerrno Infra");

  TestTable *first = add_table(320, "First", 1, 0, "first");
  TestTable *second = add_table(321, "Second", 1, 0, "second");
  __register_cerrno(&first->reg);  // again: must not link the list into a ring
  __register_cerrno(nullptr);
  // The repeated registration of first has not moved it back to the front, and the null one has
  // changed nothing.
  EXPECT_EQ(zil_cerrno_root, &second->reg);
  EXPECT_EQ(second->reg.next, &first->reg);
  EXPECT_EQ(first->reg.next, library);

  EXPECT_EQ(zil_cerrno_init(), 0u);
  EXPECT_EQ(decoded(make_code(320, 1, 22)), expected("First", "first"));
  EXPECT_EQ(decoded(make_code(321, 1, 22)), expected("Second", "second"));
}

// A bad record stops the walk: newer records (walked before it) stay
// published, older ones wait until it is mended, and the header is ready.
TEST(CerrRegister, BadRecordStopsPublicationAtItself) {
  static const zil_cerrno_entry no_text[1] = {{1, ""}};
  struct Case {
    const char *what;
    std::function<void(TestTable *)> spoil;
    uint32_t want;
  };
  const Case cases[] = {
      {"no magic", [](TestTable *t) { t->reg.magic = 0; }, 0xA0010416},
      {"no info", [](TestTable *t) { t->reg.info = nullptr; }, 0xA0010216},
      {"no entries", [](TestTable *t) { t->info.entries = nullptr; }, 0xA0010216},
      {"subsystem beyond the header's slots", [](TestTable *t) { t->info.subsystem = 0xFFFFFFFF; }, 0xA0010216},
      {"an empty text", [](TestTable *t) { t->info.entries = no_text; }, 0xA0010216},
  };
  // Each case uses two numbers, 330 and 331, then 332 and 333, because the records of earlier
  // cases stay registered.
  uint32_t subsystem = 330;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TestTable *bad = add_table(subsystem++, "Bad", 1, 0, "bad");
    const TestTable saved = *bad;
    // Registration has already accepted the record. The damage is only noticed when publication
    // walks the list.
    c.spoil(bad);
    const uint32_t newer = subsystem++;
    add_table(newer, "Newer", 1, 0, "newer");
    // The walk meets Newer first and publishes it, then stops at Bad. The library's record,
    // registered first, lies at the far end and is not reached, so slot 2 stays empty.
    EXPECT_EQ(zil_cerrno_init(), c.want);
    EXPECT_EQ(published_version(newer), std::make_pair(1u, 0u));
    EXPECT_EQ(published_version(2), std::make_pair(0u, 0u));
    // Mend the record for the next case.
    bad->reg.magic = saved.reg.magic;
    bad->reg.info = &bad->info;
    bad->info = saved.info;
    bad->info.entries = &bad->entry;
  }
  Object header("cerr_map_hdr", 0);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.word(0), kReady);

  EXPECT_EQ(zil_cerrno_init(), 0u);
  // 330 was the first bad record. With every record mended, one walk reaches it and the library's
  // table behind it.
  EXPECT_EQ(published_version(330), std::make_pair(1u, 0u));
  EXPECT_EQ(decoded(0xA0010216), expected("ZIL Cerrno Infra", "Invalid args"));
}

TEST(CerrShared, SegmentsHaveTheSharedLayout) {
  ASSERT_EQ(zil_cerrno_init(), 0u);

  Object header("cerr_map_hdr", 0);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.size(), kHeaderSize);
  EXPECT_EQ(header.word(0), kReady);
  EXPECT_EQ(header.word(4), 0u) << "the lock is free again";
  EXPECT_EQ(header.word(8 + 4 * 2), 1u) << "major 1 in the low half, minor 0 in the high half";

  // A table segment holds its state at 0, the subsystem at 4, a 64-byte name at 8, the count at 72
  // and entries of 256 bytes from 76 on.
  Object table(table_object(2, 1, 0), 0);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table.size(), kLibrarySegmentSize);
  EXPECT_EQ(table.word(0), kReady);
  EXPECT_EQ(table.word(4), 2u);
  EXPECT_STREQ(table.at(8), "ZIL Cerrno Infra");
  EXPECT_EQ(table.word(72), 6u);
  const char *texts[6] = {"Invalid args", "Corrupt data structure", "Could not allocate from heap",
                          "Corrupt data structure in shared memory",
                          "Could not allocate from shared memory", "Could not lock or unlock mutex"};
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(texts[i]);
    // Entry 2, for example, starts at 76 + 512 = 588, with its code first and its text 4 bytes
    // later.
    const uint32_t entry = 76 + 256 * i;
    EXPECT_EQ(table.word(entry), i + 1);
    EXPECT_STREQ(table.at(entry + 4), texts[i]);
    // A text of 249 characters and its NUL end at entry + 253, so the last two bytes are padding
    // and must be zero.
    EXPECT_EQ(table.at(entry + 254)[0] | table.at(entry + 255)[0], 0);
  }
}

TEST(CerrShared, TableOfAChildDecodesInTheParent) {
  // The child's list of records ends with the child, so the parent can learn of this table only
  // through shared memory.
  ASSERT_EQ(in_child([] {
              add_table(300, "Child Module", 1, 0, "Child condition");
              return static_cast<int>(zil_cerrno_init());
            }),
            0);
  EXPECT_EQ(decoded(make_code(300, 1, 22)), expected("Child Module", "Child condition"));
  zil_cerrno_table *copy = zil_get_cerrno_info(300);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->name, "Child Module");
  ASSERT_EQ(copy->count, 1u);
  EXPECT_EQ(copy->entries[0].code, 1u);
  EXPECT_STREQ(copy->entries[0].text, "Child condition");
  // The copy belongs to the caller, who has to free it.
  zil_named_free(copy);
}

// Each step publishes from a child of its own; the parent, which never
// registers the table, keeps the older mapping cached between steps.
TEST(CerrShared, NewerVersionsReplaceOlderOnesAcrossProcesses) {
  // The want fields describe what the header and the decoder should show after the step, which
  // differs from what was offered when the offer is too old.
  struct Step {
    const char *what;
    uint32_t major, minor;
    const char *text;
    uint32_t want_major, want_minor;
    const char *want_text;
  };
  const Step steps[] = {
      {"first version", 1, 0, "one-zero", 1, 0, "one-zero"},
      {"newer minor", 1, 1, "one-one", 1, 1, "one-one"},
      {"older version changes nothing", 1, 0, "stale", 1, 1, "one-one"},
      {"newer major", 2, 0, "two-zero", 2, 0, "two-zero"},
      {"lower major with a higher minor changes nothing", 1, 5, "stale", 2, 0, "two-zero"},
  };
  // Nothing is published yet. In the first step the check for a replaced segment therefore looks
  // for version 0.0, which never existed.
  std::pair<uint32_t, uint32_t> before{0, 0};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(in_child([&s] {
                add_table(301, "Versioned", s.major, s.minor, s.text);
                return static_cast<int>(zil_cerrno_init());
              }),
              0);
    const std::pair<uint32_t, uint32_t> now = published_version(301);
    EXPECT_EQ(now, std::make_pair(s.want_major, s.want_minor));
    EXPECT_TRUE(object_exists(table_object(301, now.first, now.second)));
    if (now != before) {
      EXPECT_FALSE(object_exists(table_object(301, before.first, before.second)))
          << "the replaced version's segment is unlinked";
    } else {
      // Step three offers 1.0 while 1.1 stands, and cerr_map.301.1.0, unlinked in step two, must
      // not come back.
      EXPECT_FALSE(object_exists(table_object(301, s.major, s.minor))) << "nothing was created";
    }
    // An unlinked segment stays readable through an existing mapping, so the new text appears only
    // if the parent notices the changed header slot and maps the new segment.
    EXPECT_EQ(decoded(make_code(301, 1, 22)), expected("Versioned", s.want_text));
    before = now;
  }
}

// Several processes that use the decoder for the first time at once, on a
// header nobody has made yet: each one publishes or decodes, none is refused.
TEST(CerrShared, ProcessesStartingAtOnceAllSucceed) {
  constexpr int kChildren = 6;
  // Nothing is ever written to this pipe. The children block reading it and are all released by
  // the end of file.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<int> verdicts(kChildren);
  std::vector<pid_t> pids;
  std::vector<int> reads;
  for (int i = 0; i < kChildren; ++i) {
    int verdict[2];
    ASSERT_EQ(pipe(verdict), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // End of file comes only when every write end is closed, including the copy this child
      // inherited. Keeping it open would block the children for good.
      close(gate[1]);
      char go;
      if (read(gate[0], &go, 1) != 0) _exit(2);  // every child starts when the gate closes
      const bool ok = zil_cerrno_init() == 0 &&
                      decoded(0xA0010216) == expected("ZIL Cerrno Infra", "Invalid args");
      const char v = ok ? 0 : 1;
      if (write(verdict[1], &v, 1) != 1) _exit(2);
      // _exit skips the exit handlers and buffered output that the child inherited from the test
      // process.
      _exit(0);
    }
    // Closed before the next fork, so no later child inherits it. If this child dies without a
    // verdict, the read below then returns 0 instead of blocking.
    close(verdict[1]);
    pids.push_back(pid);
    reads.push_back(verdict[0]);
  }
  close(gate[0]);
  close(gate[1]);
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    // Differs from both verdicts, so a child that sent nothing also fails the check on v.
    char v = -1;
    EXPECT_EQ(read(reads[static_cast<size_t>(i)], &v, 1), 1);
    EXPECT_EQ(v, 0);
    close(reads[static_cast<size_t>(i)]);
    waitpid(pids[static_cast<size_t>(i)], nullptr, 0);
  }
}

TEST(CerrLookup, SixthSubsystemEvictsTheLeastRecentlyUsedMapping) {
  for (uint32_t s = 401; s <= 406; ++s) add_table(s, "Table " + std::to_string(s), 1, 0, "text");
  ASSERT_EQ(zil_cerrno_init(), 0u);
  // Five tables fill the cache, with 401 used longest ago until it is decoded again below.
  for (uint32_t s = 401; s <= 405; ++s) decoded(make_code(s, 1, 22));
  decoded(make_code(401, 1, 22));  // 402 is now the least recently used
  EXPECT_EQ(mapped_tables().size(), 5u);
  decoded(make_code(406, 1, 22));
  // 401 survives because of its second use. Eviction by order of mapping would have dropped it
  // instead of 402.
  EXPECT_EQ(mapped_tables(),
            (std::set<std::string>{table_object(401, 1, 0), table_object(403, 1, 0),
                                   table_object(404, 1, 0), table_object(405, 1, 0),
                                   table_object(406, 1, 0)}));
  // An evicted table maps again on its next decode.
  EXPECT_EQ(decoded(make_code(402, 1, 22)), expected("Table 402", "text"));
}

TEST(CerrLookup, CopiedTableOutlivesItsMapping) {
  add_table(410, "Copied", 1, 0, "copied text");
  // As many tables as the cache holds, so decoding them all pushes 410 out.
  for (uint32_t s = 411; s <= 415; ++s) add_table(s, "Other", 1, 0, "other");
  ASSERT_EQ(zil_cerrno_init(), 0u);
  zil_cerrno_table *copy = zil_get_cerrno_info(410);
  ASSERT_NE(copy, nullptr);
  for (uint32_t s = 411; s <= 415; ++s) decoded(make_code(s, 1, 22));
  ASSERT_EQ(mapped_tables().count(table_object(410, 1, 0)), 0u) << "410's mapping is gone";
  // If the copy's name or entries still pointed into the segment, these reads would touch memory
  // that is no longer mapped.
  EXPECT_STREQ(copy->name, "Copied");
  ASSERT_EQ(copy->count, 1u);
  EXPECT_EQ(copy->entries[0].code, 1u);
  EXPECT_STREQ(copy->entries[0].text, "copied text");
  zil_named_free(copy);
  EXPECT_EQ(zil_get_cerrno_info(416), nullptr) << "nothing published";
}

TEST(CerrLookup, LongNamesAreCutInTextsButKeptInTheSegment) {
  // Too long for both places: the segment's 64-byte field keeps 63 characters and a NUL, while
  // decoded texts keep 49. The 249-character condition comes through whole.
  const std::string name(70, 'n');
  add_table(420, name, 1, 0, std::string(249, 't'));
  ASSERT_EQ(zil_cerrno_init(), 0u);
  cerr_strings *strings = nullptr;
  ASSERT_EQ(cerr_getstrings(make_code(420, 1, 22), &strings), 0u);
  EXPECT_EQ(std::string(strings->subsystem), name.substr(0, 49));
  EXPECT_EQ(std::string(strings->code), std::string(249, 't'));
  zil_cerrno_table *copy = zil_get_cerrno_info(420);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy->name), name.substr(0, 63));
  zil_named_free(copy);
}

// Segments written by other processes are checked before they are read:
// whatever they hold, decoding ends in a text and never reads outside them.
TEST(CerrDamage, DamagedTableSegmentsNeverCrashTheDecoder) {
  struct Case {
    const char *what;
    std::function<void(Object &)> damage;
    // An empty subsystem_text means the segment must be refused. The expected "Unknown Subsystem"
    // text is then built in the loop, where the number is known.
    std::string subsystem_text, code_text;
  };
  const std::string unknown_code = "Unknown Code(1)";
  const Case cases[] = {
      {"count beyond the mapping", [](Object &o) { o.set_word(72, 0xFFFFFFFF); }, "", unknown_code},
      {"count of 0", [](Object &o) { o.set_word(72, 0); }, "", unknown_code},
      {"another subsystem's segment", [](Object &o) { o.set_word(4, 7); }, "", unknown_code},
      {"state in no known state", [](Object &o) { o.set_word(0, 0x55555555); }, "", unknown_code},
      {"state never set ready", [](Object &o) { o.set_word(0, kInitialising); }, "", unknown_code},
      {"name and text without their NUL",
       [](Object &o) {
         // Fills the whole name field at 8 and the first entry's whole text at 76 + 4 = 80, so the
         // reader finds no NUL and has to stop at its own limits.
         std::memset(o.at(8), 'N', 64);
         std::memset(o.at(80), 'T', 252);
       },
       std::string(49, 'N'), std::string(249, 'T')},
  };
  uint32_t subsystem = 430;
  std::vector<uint32_t> subsystems;
  for (const Case &c : cases) {
    add_table(subsystem, c.what, 1, 0, "intact");
    subsystems.push_back(subsystem++);
  }
  // Publishes all tables while they are intact, since the damage has to strike segments the header
  // already refers to.
  ASSERT_EQ(zil_cerrno_init(), 0u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    const uint32_t s = subsystems[i];
    {
      // Its own block, so this mapping is closed before decoding. The damage stays in the shared
      // segment.
      Object segment(table_object(s, 1, 0), 0);
      ASSERT_TRUE(segment.ok());
      c.damage(segment);
    }
    const std::string subsystem_text =
        c.subsystem_text.empty() ? "Unknown Subsystem(" + std::to_string(s) + ")" : c.subsystem_text;
    // This subsystem has not been decoded before, so no earlier decode can have cached an intact
    // mapping of it.
    EXPECT_EQ(decoded(make_code(s, 1, 22)), expected(subsystem_text, c.code_text));
    zil_cerrno_table *copy = zil_get_cerrno_info(s);
    // Only the case without NULs gives a copy: its state, subsystem and count are still valid, and
    // over-long strings are cut rather than refused.
    EXPECT_EQ(copy != nullptr, !c.subsystem_text.empty());
    if (copy) {
      EXPECT_EQ(std::string(copy->name), std::string(63, 'N'));
      EXPECT_EQ(std::string(copy->entries[0].text), std::string(249, 'T'));
    }
    // copy is null for the refused segments, so this relies on zil_named_free accepting null.
    zil_named_free(copy);
  }
}

TEST(CerrDamage, HeaderInNoKnownStateIsRefused) {
  {
    // Given the full size because nothing has been published yet: the header is created here, and
    // the library first meets it with the bad state.
    Object header("cerr_map_hdr", kHeaderSize);
    ASSERT_TRUE(header.ok());
    header.set_word(0, 0x55555555);
  }
  // Index 4 with errno 22, the library's "Corrupt data structure in shared memory".
  EXPECT_EQ(zil_cerrno_init(), 0xA0010816u);
  // Severity and errno need no table, so they are still decoded. Only the two names that come from
  // shared memory are unknown.
  EXPECT_EQ(decoded(0xA0010216), expected("Unknown Subsystem(2)", "Unknown Code(1)"));
  EXPECT_EQ(zil_get_cerrno_info(2), nullptr);
  EXPECT_EQ(decoded(0xA0000016), strerror(22));
}

// A publisher that died holding the lock: others give up after a bounded
// wait, decode with the "Unknown" texts, and publish once it is free.
TEST(CerrDamage, StuckHeaderLockIsNotWaitedForEver) {
  Object header("cerr_map_hdr", kHeaderSize);
  ASSERT_TRUE(header.ok());
  // Marked ready so that the held lock is the only obstacle.
  header.set_word(0, kReady);
  header.set_word(4, 1);
  // Severity 6, index 6, errno 16: the library's "Could not lock or unlock mutex".
  EXPECT_EQ(zil_cerrno_init(), 0xC0010C10u);
  EXPECT_EQ(decoded(0xA0010216), expected("Unknown Subsystem(2)", "Unknown Code(1)"));
  EXPECT_EQ(header.word(4), 1u) << "another's lock is not taken over";

  // Frees the lock as its holder would have done. The earlier failure must not be remembered, so
  // the next call publishes normally.
  header.set_word(4, 0);
  EXPECT_EQ(zil_cerrno_init(), 0u);
  EXPECT_EQ(decoded(0xA0010216), expected("ZIL Cerrno Infra", "Invalid args"));
}

TEST(CerrDamage, HeaderLeftInitialisingIsTakenOver) {
  {
    Object header("cerr_map_hdr", kHeaderSize);
    ASSERT_TRUE(header.ok());
    // The state a process leaves behind when it ends while filling the header.
    header.set_word(0, kInitialising);
  }
  // No zil_cerrno_init comes first: this decode has to wait, take the header over and publish the
  // library's table by itself.
  EXPECT_EQ(decoded(0xA0010216), expected("ZIL Cerrno Infra", "Invalid args"));
  Object header("cerr_map_hdr", 0);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.word(0), kReady) << "later processes need not wait again";
}

TEST(CerrDamage, TableSegmentLeftHalfWrittenIsWrittenAgain) {
  {
    // Created under the name that the library's version 1.0 will use, before any header refers to
    // it, as if a publisher had ended halfway.
    Object table(table_object(2, 1, 0), kLibrarySegmentSize);
    ASSERT_TRUE(table.ok());
    table.set_word(0, kInitialising);
    // If this content were kept, the impossible count would get the segment refused and the decode
    // below would give "Unknown Code(2)".
    table.set_word(72, 0xFFFFFFFF);
  }
  EXPECT_EQ(zil_cerrno_init(), 0u);
  EXPECT_EQ(decoded(0xA0010416), expected("ZIL Cerrno Infra", "Corrupt data structure"));
}
