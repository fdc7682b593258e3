// Radix tree attributes: key length, aux destructor and the node pool's step and name.
#include <zil/zil_rdx.h>
#include <zil/zil_reg.h>

#include "status_int.h"

namespace {

using zil::status::kInvalid;

constexpr uint32_t kDefaultKeyBits = 32;
constexpr uint32_t kDefaultStep = 64;
constexpr char kDefaultName[] = "ZIL_RTREE";

// Shared limit for names going in and for buffers going out: 1 up to and including
// ZIL_RDX_CHUNK_NAME_SIZE.
bool name_len_ok(uint32_t len) { return len != 0 && len <= ZIL_RDX_CHUNK_NAME_SIZE; }

}  // namespace

// Does nothing; both init functions fall back on it so that the attribute holds a callable
// destructor.
void zil_rdx_default_aux_destructor(zil_rdx_entry *) {}

uint32_t zil_rdx_tree_attr_init(zil_rdx_tree_attr *attr) {
  if (!attr) return kInvalid;
  attr->key_bits = kDefaultKeyBits;
  attr->key_bytes = kDefaultKeyBits / 8;
  attr->aux_destructor = zil_rdx_default_aux_destructor;
  attr->chunk_step = kDefaultStep;
  sstrncpy(attr->chunk_name, kDefaultName, sizeof attr->chunk_name);
  return 0;
}

// A null attr or name, or a bad name length, returns before anything is written. A bad key length
// or step also gives kInvalid, but leaves just that setting as it was and still stores the others.
uint32_t zil_rdx_tree_attr_user_init(zil_rdx_tree_attr *attr, uint32_t bits,
                                     zil_rdx_aux_destructor_fn destructor, uint32_t step,
                                     const char *name, uint32_t name_len) {
  if (!attr || !name || !name_len_ok(name_len)) return kInvalid;
  uint32_t rc = 0;
  // Zero asks for the default of 32 bits. Otherwise whole bytes are required: 128 becomes 16
  // bytes, 33 is refused.
  if (bits == 0) {
    attr->key_bits = kDefaultKeyBits;
    attr->key_bytes = kDefaultKeyBits / 8;
  } else if (bits % 8 == 0 && bits / 8 <= UINT8_MAX) {
    attr->key_bits = bits;
    attr->key_bytes = static_cast<uint8_t>(bits / 8);
  } else {
    rc = kInvalid;
  }
  attr->aux_destructor = destructor ? destructor : zil_rdx_default_aux_destructor;
  if (step >= ZIL_RDX_MIN_CHUNK_STEP)
    attr->chunk_step = step;
  else
    rc = kInvalid;
  sstrncpy(attr->chunk_name, name, name_len);
  return rc;
}

// Zero passes the test and is stored as 0 here, unlike in zil_rdx_tree_attr_user_init.
uint32_t zil_rdx_tree_attr_set_keylen(zil_rdx_tree_attr *attr, uint32_t bits) {
  // bits / 8 must fit the byte count; the tree refuses anything above 128 when it is created.
  if (!attr || bits % 8 != 0 || bits / 8 > UINT8_MAX) return kInvalid;
  // Both fields change together, since key_bytes must stay key_bits / 8.
  attr->key_bits = bits;
  attr->key_bytes = static_cast<uint8_t>(bits / 8);
  return 0;
}

uint32_t zil_rdx_tree_attr_get_keylen(const zil_rdx_tree_attr *attr, uint32_t *bits) {
  if (!attr || !bits) return kInvalid;
  *bits = attr->key_bits;
  return 0;
}

// Null is refused rather than replaced; pass zil_rdx_default_aux_destructor to go back to doing
// nothing.
uint32_t zil_rdx_tree_attr_set_aux_destructor(zil_rdx_tree_attr *attr,
                                              zil_rdx_aux_destructor_fn destructor) {
  if (!attr || !destructor) return kInvalid;
  attr->aux_destructor = destructor;
  return 0;
}

// A step below ZIL_RDX_MIN_CHUNK_STEP leaves the old one in place.
uint32_t zil_rdx_tree_attr_set_chunk_size(zil_rdx_tree_attr *attr, uint32_t step) {
  if (!attr || step < ZIL_RDX_MIN_CHUNK_STEP) return kInvalid;
  attr->chunk_step = step;
  return 0;
}

uint32_t zil_rdx_tree_attr_get_chunk_size(const zil_rdx_tree_attr *attr, uint32_t *step) {
  if (!attr || !step) return kInvalid;
  *step = attr->chunk_step;
  return 0;
}

uint32_t zil_rdx_tree_attr_set_chunk_name(zil_rdx_tree_attr *attr, const char *name,
                                          uint32_t len) {
  if (!attr || !name || !name_len_ok(len)) return kInvalid;
  sstrncpy(attr->chunk_name, name, len);
  return 0;
}

// len describes the caller's buffer, yet a value above ZIL_RDX_CHUNK_NAME_SIZE is refused even
// when the buffer is really that large.
uint32_t zil_rdx_tree_attr_get_chunk_name(const zil_rdx_tree_attr *attr, char *buffer,
                                          uint32_t len) {
  if (!attr || !buffer || !name_len_ok(len)) return kInvalid;
  sstrncpy(buffer, attr->chunk_name, len);
  return 0;
}
