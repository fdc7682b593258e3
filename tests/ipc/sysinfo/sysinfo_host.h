// Test kit of the system-information tests: a scripted host that answers
// the statistics, process and entity requests over the transport stand-in,
// the byte layouts it answers in, and a fixture that checks every request
// left nothing behind (as many unbinds as binds, no message undropped).
#pragma once

#include <morv/host_ctl.h>
#include <zil/zil_sysinfo.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zil_trace_texts.h"
#include "zil_testing.h"

namespace zil::test::sysinfo {

constexpr uint32_t kSystemNode = 0xFE000000u;
constexpr uint32_t kEntityNode = 0xFE000001u;
constexpr uint32_t kStatsOpcode = 3612;
constexpr uint32_t kProcessOpcode = 3621;
constexpr uint32_t kEntityOpcode = 1026;
constexpr size_t kHeader = 112;
constexpr size_t kStatsSize = 144;
constexpr size_t kProcessSize = 168;
constexpr size_t kEntitySize = 2780;

using Bytes = std::vector<unsigned char>;

inline void put32(Bytes &b, size_t off, uint32_t v) {
  b.at(off) = static_cast<unsigned char>(v >> 24);
  b.at(off + 1) = static_cast<unsigned char>(v >> 16);
  b.at(off + 2) = static_cast<unsigned char>(v >> 8);
  b.at(off + 3) = static_cast<unsigned char>(v);
}
inline uint32_t get32(const Bytes &b, size_t off) {
  return uint32_t{b.at(off)} << 24 | uint32_t{b.at(off + 1)} << 16 |
         uint32_t{b.at(off + 2)} << 8 | b.at(off + 3);
}
// Text at off, unterminated when it fills the room up to the next field.
inline void put_text(Bytes &b, size_t off, const std::string &s) {
  std::memcpy(b.data() + off, s.data(), s.size());
}

struct Stats {
  uint32_t total_kb = 0;
  uint32_t free_kb = 0;
  uint32_t cpu5 = 0, cpu60 = 0, cpu300 = 0;
};

inline Bytes stats_data(const Stats &s) {
  Bytes d(kStatsSize);
  put32(d, 96, s.total_kb);
  put32(d, 104, s.free_kb);
  put32(d, 132, s.cpu5);
  put32(d, 136, s.cpu60);
  put32(d, 140, s.cpu300);
  return d;
}

struct Process {
  uint32_t key0 = 0;
  uint32_t pid = 0;
  uint32_t allocated = 0, used = 0, total = 0;
  std::string name, cpu5, cpu60, cpu300;
};

inline Bytes process_data(const Process &p) {
  Bytes d(kProcessSize);
  put32(d, 0, p.key0);
  put32(d, 4, p.pid);
  put32(d, 24, p.allocated);
  put32(d, 28, p.used);
  put32(d, 32, p.total);
  put_text(d, 80, p.name);
  put_text(d, 144, p.cpu5);
  put_text(d, 152, p.cpu60);
  put_text(d, 160, p.cpu300);
  return d;
}

struct Entity {
  uint32_t index = 0;
  bool fru = true;
  std::string name, hw, fw, sw, serial, part, product, slot;
};

inline Bytes entity_data(const Entity &e) {
  Bytes d(kEntitySize);
  put32(d, 0, e.index);
  const uint32_t flag = e.fru ? 1 : 0;  // compared as it arrives
  std::memcpy(d.data() + 2420, &flag, sizeof flag);
  put_text(d, 788, e.name);
  put_text(d, 1043, e.hw);
  put_text(d, 1298, e.fw);
  put_text(d, 1553, e.sw);
  put_text(d, 1808, e.serial);
  put_text(d, 2384, e.part);
  put_text(d, 2465, e.product);
  put_text(d, 2524, e.slot);
  return d;
}

// A whole response message: header (stated length, status) and data.
inline Bytes response(const Bytes &data, uint32_t status = 0) {
  Bytes m(kHeader + data.size());
  put32(m, 0, 2);
  put32(m, 4, static_cast<uint32_t>(data.size()));
  put32(m, 8, status);
  std::copy(data.begin(), data.end(), m.begin() + kHeader);
  return m;
}

// The scripted host. Each responder gets the request's payload (header
// included) and returns whether to answer and with which message; the
// default ones walk the tables below and answer a failed status past their
// end. What the requests carried is kept.
class Host {
 public:
  // Answer with a message, or not at all (false).
  using Script = std::function<bool(const Bytes &request, Bytes *reply)>;

  Host() {
    host_kbq_set_op_responder(kSystemNode, 91, kStatsOpcode, &Host::serve, &stats_);
    host_kbq_set_op_responder(kSystemNode, 91, kProcessOpcode, &Host::serve, &process_);
    host_kbq_set_op_responder(kEntityNode, 39, kEntityOpcode, &Host::serve, &entity_);
    stats_.script = [this](const Bytes &, Bytes *reply) {
      *reply = response(stats_data(stats));
      return true;
    };
    process_.script = [this](const Bytes &req, Bytes *reply) { return next_process(req, reply); };
    entity_.script = [this](const Bytes &req, Bytes *reply) { return next_entity(req, reply); };
  }
  ~Host() {
    host_kbq_set_op_responder(kSystemNode, 91, kStatsOpcode, nullptr, nullptr);
    host_kbq_set_op_responder(kSystemNode, 91, kProcessOpcode, nullptr, nullptr);
    host_kbq_set_op_responder(kEntityNode, 39, kEntityOpcode, nullptr, nullptr);
  }
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  void script_stats(Script s) { set(stats_, std::move(s)); }
  void script_process(Script s) { set(process_, std::move(s)); }
  void script_entity(Script s) { set(entity_, std::move(s)); }

  // The requests each service got, in order (payload with header).
  std::vector<Bytes> stats_requests() { return seen(stats_); }
  std::vector<Bytes> process_requests() { return seen(process_); }
  std::vector<Bytes> entity_requests() { return seen(entity_); }

  Stats stats;
  std::vector<Process> processes;  // answered in order, keyed by (key0, pid)
  std::vector<Entity> entities;    // answered in order, keyed by the record sent back

 private:
  struct Service {
    std::mutex mutex;
    Script script;
    std::vector<Bytes> requests;
  };

  static void set(Service &s, Script script) {
    const std::lock_guard<std::mutex> hold(s.mutex);
    s.script = std::move(script);
  }
  static std::vector<Bytes> seen(Service &s) {
    const std::lock_guard<std::mutex> hold(s.mutex);
    return s.requests;
  }

  static void serve(const kbq_msg_handle *request, void *ctx) {
    auto *s = static_cast<Service *>(ctx);
    const auto *p = static_cast<const unsigned char *>(kbq_payload_get(request));
    const Bytes req(p, p + kbq_payload_len_get(request));
    Script script;
    {
      const std::lock_guard<std::mutex> hold(s->mutex);
      s->requests.push_back(req);
      script = s->script;
    }
    Bytes reply;
    if (!script(req, &reply)) return;
    host_kbq_reply(request, kbq_opc_get(request) + 1, reply.empty() ? nullptr : reply.data(),
                   static_cast<uint32_t>(reply.size()));
  }

  // The end of a table: an answer with a failed status.
  static Bytes no_more() { return response({}, 2); }

  // The process after the key (0, 0: the first).
  bool next_process(const Bytes &req, Bytes *reply) {
    const uint32_t k0 = get32(req, kHeader), k1 = get32(req, kHeader + 4);
    size_t at = 0;
    if (k0 != 0 || k1 != 0) {
      while (at < processes.size() && !(processes[at].key0 == k0 && processes[at].pid == k1))
        ++at;
      ++at;
    }
    *reply = at < processes.size() ? response(process_data(processes[at])) : no_more();
    return true;
  }

  // The entity after the record sent back (all zero: the first).
  bool next_entity(const Bytes &req, Bytes *reply) {
    const Bytes sent(req.begin() + kHeader, req.end());
    size_t at = 0;
    if (sent != Bytes(kEntitySize)) {
      while (at < entities.size() && entity_data(entities[at]) != sent) ++at;
      ++at;
    }
    *reply = at < entities.size() ? response(entity_data(entities[at])) : no_more();
    return true;
  }

  Service stats_, process_, entity_;
};

// Texts of the family's error buffer.
inline std::vector<std::string> errors() { return trace_texts("zil.sysinfo.buffer.errors"); }

inline bool traced(const std::string &text) {
  for (const std::string &t : errors())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// Every test: a quick "second" for the waits, a host with nothing scripted
// but its tables, and at the end as many unbinds as binds, every message
// dropped and every block given back (the memory balance of the main).
class SysinfoTest : public FamilyMemoryBalance {
 protected:
  void SetUp() override {
    host_kbq_set_wait_unit_ns(1000000);  // 1 ms
    binds_ = host_kbq_bind_total();
    unbinds_ = host_kbq_unbind_total();
    messages_ = host_kbq_live_messages();
    FamilyMemoryBalance::SetUp();
  }
  void TearDown() override {
    EXPECT_EQ(host_kbq_bind_total() - binds_, host_kbq_unbind_total() - unbinds_);
    EXPECT_EQ(host_kbq_bound_count(), 0u);
    EXPECT_EQ(host_kbq_live_messages(), messages_);
    FamilyMemoryBalance::TearDown();
  }
  uint64_t binds() const { return host_kbq_bind_total() - binds_; }

  Host host_;

 private:
  uint64_t binds_ = 0, unbinds_ = 0;
  uint32_t messages_ = 0;
};

}  // namespace zil::test::sysinfo
