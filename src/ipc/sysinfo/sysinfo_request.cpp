// One request to a host service over the message transport: bind a queue
// of its own, send, wait for the answer by its token, copy the answer's
// data out bounded by what was delivered, drop every message taken and
// unbind, on every path.
#include <cerrno>

#include <morv/kbq.h>

#include "sysinfo_int.h"

namespace zil::sysinfo {

namespace {

// Carries one request to a host service and hands back a private copy of the answer's data. The
// header and payload go out in one buffer, and the token taken from the sent message selects the
// reply. parse_response checks and copies the reply while it is still held. The caller owns the
// copy only once the queue has been unbound as well; on failure its Response is left untouched.
constexpr kbq_bind_attr kBindAttr = {{1, 0, 0x400, 0, 0, 15}};
constexpr const char *kQueueName = "ZIL_SYSINFO";
// kbq_recv calls in all while the wait is interrupted.
constexpr int kReceiveCalls = 5;

// For paths that already fail: a failed unbind is only traced, and the caller returns its own
// error.
void unbind(int q) {
  if (kbq_unbind(q, 0xFFFF) < 0) SYSINFO_ERROR("KBQ_UNBIND", "KBQ Unbind Failed");
}

}  // namespace

uint32_t parse_response(const void *payload, uint32_t delivered, uint32_t min_len,
                        Response *out) {
  if (!payload) return EINVAL;
  const auto *bytes = static_cast<const unsigned char *>(payload);
  if (delivered < kHeaderSize) return EFAULT;
  if (be32(bytes, 8) != 0) return EFAULT;
  const uint32_t stated = be32(bytes, 4);
  // The check above keeps this subtraction from wrapping. With 256 bytes delivered and 200 stated,
  // 144 are copied; with 300 delivered and 144 stated, the last 44 are ignored.
  const uint32_t len = stated < delivered - kHeaderSize ? stated : delivered - kHeaderSize;
  if (len == 0 || len < min_len) return EFAULT;
  auto *copy = static_cast<unsigned char *>(_zil_named_tcalloc(1, len, kMem));
  if (!copy) return ENOMEM;
  std::memcpy(copy, bytes + kHeaderSize, len);
  out->data = copy;
  out->len = len;
  return 0;
}

uint32_t request(const Request &req, Response *out) {
  const int q = kbq_bind(4, -1, &kBindAttr, kQueueName);
  if (q < 0) {
    SYSINFO_ERROR("KBQ_BIND", "KBQ Bind Failed");
    return EFAULT;
  }
  const uint32_t msg_len = kHeaderSize + req.payload_len;
  auto *msg = static_cast<unsigned char *>(_zil_named_tcalloc(1, msg_len, kMem));
  if (!msg) {
    unbind(q);
    return EFAULT;
  }
  put_be32(msg, 0, req.operation);
  put_be32(msg, 4, req.payload_len);
  if (req.payload_len > 0) std::memcpy(msg + kHeaderSize, req.payload, req.payload_len);

  kbq_send_opts send_opts{};
  send_opts.words[0] = 1;
  kbq_msg_handle sent{};
  if (kbq_send(q, req.node, req.sap, req.opcode, msg, msg_len, &sent, 0, &send_opts) < 0) {
    SYSINFO_ERROR("KBQ_SEND", "KBQ Send Failed");
    zil_named_free(msg);
    unbind(q);
    return EFAULT;
  }
  // The token has to be read before the drop below gives up the sent message.
  const uint32_t token = kbq_rr_token_get(&sent);
  kbq_drop(q, &sent);
  zil_named_free(msg);
  if (token == 0) {
    SYSINFO_ERROR("KBQ_SEND_INVALID_TOKEN_1", "KBQ Send Failed");
    unbind(q);
    return EFAULT;
  }

  kbq_recv_opts recv_opts{};
  recv_opts.words[0] = 1;
  recv_opts.words[1] = 0;
  recv_opts.words[2] = req.wait_bound;
  recv_opts.words[3] = token;
  kbq_msg_handle reply{};
  int rc = -1;
  for (int call = 0; call < kReceiveCalls; ++call) {
    rc = kbq_recv(q, &reply, &recv_opts);
    // Only an interrupted wait is tried again; another error, or a fifth interruption, leaves rc
    // non-zero and fails the request.
    if (rc == 0 || errno != EINTR) break;
  }
  if (rc != 0) {
    SYSINFO_ERROR("KBQ_RECEIVE_1", "KBQ Receive Failed");
    unbind(q);
    return EFAULT;
  }

  Response copy;
  const uint32_t parsed =
      parse_response(kbq_payload_get(&reply), kbq_payload_len_get(&reply), req.min_len, &copy);
  kbq_drop(q, &reply);
  if (parsed != 0) {
    SYSINFO_ERROR("KBQ_RECEIVE_PAYLOAD", "KBQ Payload Failed");
    unbind(q);
    return EFAULT;
  }
  // Here a failed unbind fails the whole request, so the copy is freed instead of being handed
  // over.
  if (kbq_unbind(q, 0xFFFF) < 0) {
    SYSINFO_ERROR("KBQ_UNBIND", "KBQ Unbind Failed");
    zil_named_free(copy.data);
    return EFAULT;
  }
  *out = copy;
  return 0;
}

}  // namespace zil::sysinfo
