// Message-transport stand-in. What the library relies on, and the choices
// made where the transport leaves them open:
// - A bound queue is an eventfd: its number is the queue handle, the
//   descriptor the library watches, and the queue's SAP. The counter is 1
//   exactly while a message waits (set when a message enters the empty
//   queue, read back to 0 when the last one leaves), under one mutex.
// - Messages live in one table keyed by a 64-bit id that never repeats; a
//   handle holds the id, so copies stay valid across threads until kbq_drop,
//   and a dropped or forged handle finds nothing instead of freed memory.
// - Every send is a request with a fresh non-zero token; a reply (made by a
//   responder or host_kbq_deliver) carries it, and a receive that waits for
//   a token takes only that reply, leaving other messages queued.
// - Sends to KBQ_LOCAL_NODE reach the local queue of that SAP; others go to
//   the responder of the address and opcode, else of the address, or are
//   kept for host_kbq_sent_take.
// - Bind attributes, bind type and flags mean nothing here; options are
//   only recorded per queue and opcode.
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <morv/kbq.h>
#include <morv/kbq_ctl.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint8_t kHandleMagic = 0x4B;  // first byte of a filled handle

struct Message {
  uint32_t opcode = 0;
  kbq_addr src{};
  kbq_addr dst{};
  uint32_t token = 0;
  std::vector<unsigned char> payload;
};

struct Queue {
  std::string name;
  std::deque<uint64_t> waiting;  // message ids, oldest first
  std::map<uint32_t, uint16_t> options;
};

struct Responder {
  host_kbq_responder fn;
  void *ctx;
};

struct State {
  std::mutex mutex;
  std::condition_variable arrived;  // a message entered a queue, or a queue went
  std::unordered_map<int, std::unique_ptr<Queue>> queues;
  std::unordered_map<uint64_t, std::unique_ptr<Message>> messages;
  std::deque<uint64_t> kept;  // sent to nobody, oldest first
  std::map<std::pair<uint32_t, uint32_t>, Responder> responders;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Responder> op_responders;
  std::map<uint32_t, const char *> opc_names;
  uint64_t next_id = 1;
  uint32_t next_token = 1;
  uint32_t fail_count[HOST_KBQ_CALL_COUNT] = {};
  int fail_errno[HOST_KBQ_CALL_COUNT] = {};
  uint64_t wait_unit_ns = 1000000000u;
  uint32_t zero_tokens = 0;  // sends still to get token 0
  uint64_t binds = 0;
  uint64_t unbinds = 0;
};

State &state() {
  static State *s = new State();  // never destroyed: calls may come from exiting threads
  return *s;
}

int fail(int err) {
  errno = err;
  return -1;
}

// A pending injected failure of call, taken; 0 when there is none. The
// caller holds the mutex.
int injected(State &s, host_kbq_call call) {
  if (s.fail_count[call] == 0) return 0;
  --s.fail_count[call];
  return s.fail_errno[call];
}

uint64_t id_of(const kbq_msg_handle *h) {
  if (!h || h->bytes[0] != kHandleMagic) return 0;
  uint64_t id;
  std::memcpy(&id, h->bytes + 1, sizeof id);
  return id;
}

void set_handle(kbq_msg_handle *h, uint64_t id) {
  std::memset(h, 0, sizeof *h);
  h->bytes[0] = kHandleMagic;
  std::memcpy(h->bytes + 1, &id, sizeof id);
}

// The caller holds the mutex.
Message *find(State &s, const kbq_msg_handle *h) {
  const auto it = s.messages.find(id_of(h));
  return it == s.messages.end() ? nullptr : it->second.get();
}

Queue *queue_of(State &s, int q) {
  const auto it = s.queues.find(q);
  return it == s.queues.end() ? nullptr : it->second.get();
}

uint64_t store(State &s, std::unique_ptr<Message> m) {
  const uint64_t id = s.next_id++;
  s.messages.emplace(id, std::move(m));
  return id;
}

void signal_fd(int q, bool readable) {
  uint64_t v = 1;
  ssize_t n = readable ? write(q, &v, sizeof v) : read(q, &v, sizeof v);
  (void)n;  // a non-blocking eventfd: already set, or already clear
}

// Put a stored message on a queue. The caller holds the mutex.
void enqueue(State &s, int q, Queue *queue, uint64_t id) {
  if (queue->waiting.empty()) signal_fd(q, true);
  queue->waiting.push_back(id);
  s.arrived.notify_all();
}

// Take the waiting message at position it off queue q.
uint64_t take(int q, Queue *queue, std::deque<uint64_t>::iterator it) {
  const uint64_t id = *it;
  queue->waiting.erase(it);
  if (queue->waiting.empty()) signal_fd(q, false);
  return id;
}

std::unique_ptr<Message> make(uint32_t opcode, kbq_addr src, kbq_addr dst, uint32_t token,
                              const void *buf, uint32_t len) {
  auto m = std::make_unique<Message>();
  m->opcode = opcode;
  m->src = src;
  m->dst = dst;
  m->token = token;
  if (len > 0) m->payload.assign(static_cast<const unsigned char *>(buf),
                                 static_cast<const unsigned char *>(buf) + len);
  return m;
}

int deliver(State &s, int q, std::unique_ptr<Message> m) {
  Queue *queue = queue_of(s, q);
  if (!queue) return fail(EBADF);
  enqueue(s, q, queue, store(s, std::move(m)));
  return 0;
}

}  // namespace

int kbq_bind(int, int, const void *, const char *name) {
  if (!name || !*name) return fail(EINVAL);
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (const int err = injected(s, HOST_KBQ_BIND)) return fail(err);
  const int q = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (q < 0) return -1;
  auto queue = std::make_unique<Queue>();
  queue->name = name;
  s.queues.emplace(q, std::move(queue));
  ++s.binds;
  return q;
}

int kbq_unbind(int q, int) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (const int err = injected(s, HOST_KBQ_UNBIND)) return fail(err);
  Queue *queue = queue_of(s, q);
  if (!queue) return fail(EBADF);
  for (const uint64_t id : queue->waiting) s.messages.erase(id);
  s.queues.erase(q);
  close(q);
  ++s.unbinds;
  s.arrived.notify_all();
  return 0;
}

int kbq_sap_get(int q) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  return queue_of(s, q) ? q : fail(EBADF);
}

int kbq_send(int q, uint32_t node, uint32_t sap, uint32_t opcode, const void *buf, uint32_t len,
             kbq_msg_handle *handle, uint32_t, const kbq_send_opts *) {
  if (!buf && len > 0) return fail(EINVAL);
  State &s = state();
  std::unique_lock<std::mutex> hold(s.mutex);
  if (const int err = injected(s, HOST_KBQ_SEND)) return fail(err);
  if (!queue_of(s, q)) return fail(EBADF);
  uint32_t token = s.next_token++;
  if (token == 0) token = s.next_token++;
  if (s.zero_tokens > 0) {
    --s.zero_tokens;
    token = 0;
  }
  const kbq_addr src{KBQ_LOCAL_NODE, static_cast<uint32_t>(q)};
  const kbq_addr dst{node, sap};
  if (handle) set_handle(handle, store(s, make(opcode, src, dst, token, buf, len)));
  if (node == KBQ_LOCAL_NODE && sap <= 0x7FFFFFFFu && queue_of(s, static_cast<int>(sap)))
    return deliver(s, static_cast<int>(sap), make(opcode, src, dst, token, buf, len));
  Responder responder{nullptr, nullptr};
  if (const auto op = s.op_responders.find({node, sap, opcode}); op != s.op_responders.end())
    responder = op->second;
  else if (const auto any = s.responders.find({node, sap}); any != s.responders.end())
    responder = any->second;
  if (!responder.fn) {
    s.kept.push_back(store(s, make(opcode, src, dst, token, buf, len)));
    return 0;
  }
  // The responder replies through host_kbq_reply, which takes the mutex.
  const uint64_t id = store(s, make(opcode, src, dst, token, buf, len));
  kbq_msg_handle request;
  set_handle(&request, id);
  hold.unlock();
  responder.fn(&request, responder.ctx);
  hold.lock();
  s.messages.erase(id);
  return 0;
}

uint32_t kbq_rr_token_get(const kbq_msg_handle *handle) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const Message *m = find(s, handle);
  return m ? m->token : 0;
}

int kbq_recv(int q, kbq_msg_handle *handle, const kbq_recv_opts *opts) {
  if (!handle || !opts) return fail(EINVAL);
  State &s = state();
  std::unique_lock<std::mutex> hold(s.mutex);
  if (const int err = injected(s, HOST_KBQ_RECV)) return fail(err);
  Queue *queue = queue_of(s, q);
  if (!queue) return fail(EBADF);
  if (opts->words[1] != 0) {
    if (queue->waiting.empty()) return fail(ENOMSG);
    set_handle(handle, take(q, queue, queue->waiting.begin()));
    return 0;
  }
  const uint32_t token = opts->words[3];
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::nanoseconds(s.wait_unit_ns * opts->words[2]);
  // Take the reply to token if it waits: 0 taken, EAGAIN not yet, EBADF
  // the queue is gone.
  const auto take_reply = [&]() -> int {
    queue = queue_of(s, q);
    if (!queue) return EBADF;
    for (auto it = queue->waiting.begin(); it != queue->waiting.end(); ++it) {
      if (s.messages.at(*it)->token == token) {
        set_handle(handle, take(q, queue, it));
        return 0;
      }
    }
    return EAGAIN;
  };
  for (;;) {
    if (const int rc = take_reply(); rc != EAGAIN) return rc == 0 ? 0 : fail(rc);
    if (s.arrived.wait_until(hold, end) == std::cv_status::timeout) {
      // One last look: the reply may have come with the time-out.
      if (const int rc = take_reply(); rc != EAGAIN) return rc == 0 ? 0 : fail(rc);
      return fail(ETIMEDOUT);
    }
  }
}

uint32_t kbq_opc_get(const kbq_msg_handle *handle) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const Message *m = find(s, handle);
  return m ? m->opcode : 0;
}

void *kbq_payload_get(const kbq_msg_handle *handle) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  Message *m = find(s, handle);
  return m && !m->payload.empty() ? m->payload.data() : nullptr;
}

uint32_t kbq_payload_len_get(const kbq_msg_handle *handle) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const Message *m = find(s, handle);
  return m ? static_cast<uint32_t>(m->payload.size()) : 0;
}

namespace {

int addr_get(const kbq_msg_handle *handle, kbq_addr *out, bool source) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const Message *m = find(s, handle);
  if (!m || !out) return fail(EINVAL);
  *out = source ? m->src : m->dst;
  return 0;
}

}  // namespace

int kbq_saddr_get(const kbq_msg_handle *handle, kbq_addr *out) {
  return addr_get(handle, out, true);
}

int kbq_daddr_get(const kbq_msg_handle *handle, kbq_addr *out) {
  return addr_get(handle, out, false);
}

int kbq_drop(int, kbq_msg_handle *handle) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const uint64_t id = id_of(handle);
  // A message still waiting on a queue or kept is not the caller's to drop.
  for (const auto &[q, queue] : s.queues)
    for (const uint64_t waiting : queue->waiting)
      if (waiting == id) return fail(EINVAL);
  for (const uint64_t kept : s.kept)
    if (kept == id) return fail(EINVAL);
  return s.messages.erase(id) == 1 ? 0 : fail(EINVAL);
}

uint32_t kbq_options_get(uint32_t q, uint32_t opcode) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const Queue *queue = q <= 0x7FFFFFFFu ? queue_of(s, static_cast<int>(q)) : nullptr;
  if (!queue) return 0;
  const auto it = queue->options.find(opcode);
  return it == queue->options.end() ? 0 : it->second;
}

uint32_t kbq_options_set(uint32_t q, uint32_t opcode, uint16_t options) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (const int err = injected(s, HOST_KBQ_OPTIONS_SET)) return static_cast<uint32_t>(fail(err));
  Queue *queue = q <= 0x7FFFFFFFu ? queue_of(s, static_cast<int>(q)) : nullptr;
  if (!queue) return static_cast<uint32_t>(fail(EBADF));
  queue->options[opcode] = options;
  return 0;
}

const char *kbq_opc_name_get(uint32_t opcode) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.opc_names.find(opcode);
  return it == s.opc_names.end() ? "UNKNOWN" : it->second;
}

// ---- control ----

int host_kbq_deliver(int q, uint32_t src_node, uint32_t src_sap, uint32_t opcode,
                     const void *payload, uint32_t len, uint32_t token) {
  if (!payload && len > 0) return fail(EINVAL);
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const kbq_addr src{src_node, src_sap};
  const kbq_addr dst{KBQ_LOCAL_NODE, static_cast<uint32_t>(q)};
  return deliver(s, q, make(opcode, src, dst, token, payload, len));
}

int host_kbq_sent_take(kbq_msg_handle *out) {
  if (!out) return fail(EINVAL);
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (s.kept.empty()) return fail(ENOMSG);
  set_handle(out, s.kept.front());
  s.kept.pop_front();
  return 0;
}

void host_kbq_set_responder(uint32_t node, uint32_t sap, host_kbq_responder fn, void *ctx) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (fn)
    s.responders[{node, sap}] = Responder{fn, ctx};
  else
    s.responders.erase({node, sap});
}

void host_kbq_set_op_responder(uint32_t node, uint32_t sap, uint32_t opcode,
                               host_kbq_responder fn, void *ctx) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (fn)
    s.op_responders[{node, sap, opcode}] = Responder{fn, ctx};
  else
    s.op_responders.erase({node, sap, opcode});
}

int host_kbq_reply(const kbq_msg_handle *request, uint32_t opcode, const void *payload,
                   uint32_t len) {
  if (!payload && len > 0) return fail(EINVAL);
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const Message *m = find(s, request);
  if (!m) return fail(EINVAL);
  if (m->src.sap > 0x7FFFFFFFu) return fail(EBADF);
  return deliver(s, static_cast<int>(m->src.sap),
                 make(opcode, m->dst, m->src, m->token, payload, len));
}

void host_kbq_fail_next(host_kbq_call call, uint32_t count, int err) {
  if (call < 0 || call >= HOST_KBQ_CALL_COUNT) return;
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  s.fail_count[call] = err != 0 ? count : 0;
  s.fail_errno[call] = err;
}

void host_kbq_zero_token_next(uint32_t count) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  s.zero_tokens = count;
}

void host_kbq_set_wait_unit_ns(uint64_t ns) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  s.wait_unit_ns = ns;
}

void host_kbq_set_opc_name(uint32_t opcode, const char *name) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  if (name)
    s.opc_names[opcode] = name;
  else
    s.opc_names.erase(opcode);
}

uint32_t host_kbq_waiting(int q) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  const Queue *queue = queue_of(s, q);
  return queue ? static_cast<uint32_t>(queue->waiting.size()) : 0;
}

uint32_t host_kbq_bound_count(void) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  return static_cast<uint32_t>(s.queues.size());
}

uint32_t host_kbq_live_messages(void) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  return static_cast<uint32_t>(s.messages.size());
}

uint64_t host_kbq_bind_total(void) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  return s.binds;
}

uint64_t host_kbq_unbind_total(void) {
  State &s = state();
  const std::lock_guard<std::mutex> hold(s.mutex);
  return s.unbinds;
}
