// Filters: which routes a getter's batches hold. The filter only carries
// the client's prefix and owner; how a route matches is the back end's.
#include <zil/zil_mem.h>
#include <zil/zil_rtg.h>

#include <new>

#include "rtg_getter_int.h"

namespace zil::rtg {

// Makes and frees filter records and gives the client access to their L3 unicast part. Creation
// checks the arguments, takes zeroed memory and stamps the magic and route type; the downcast then
// hands out the part the client fills in. zil_rtg_getter_set_filter stores the pointer without
// owning it, so deleting a getter leaves its filter to be deleted separately.
constexpr auto kMem = ZIL_MEM_RTG;

}  // namespace zil::rtg

using namespace zil::rtg;

uint32_t zil_rtg_create_filter(zil_rtg_route_type type, zil_rtg_filter **filter) {
  if (filter == nullptr) {
    RTG_ERROR("RTERROR185", "NULL argument");
    return kInvalid;
  }
  if (type > ZIL_RTG_ROUTE_MAC_MCAST) {
    RTG_ERROR("RTERROR186", "Invalid route type %d", static_cast<int>(type));
    return kInvalid;
  }
  // In range but not L3 unicast: kNotSupported, so a caller can tell it from the kInvalid of an
  // out-of-range value.
  if (type != ZIL_RTG_ROUTE_L3_UCAST) {
    RTG_ERROR("RTERROR187", "Unsupported route type %d", static_cast<int>(type));
    return kNotSupported;
  }
  void *mem = _zil_named_tcalloc(1, sizeof(zil_rtg_filter), kMem);
  if (mem == nullptr) {
    RTG_ERROR("RTERROR188", "Failed to allocate filter, size %d",
              static_cast<int>(sizeof(zil_rtg_filter)));
    return kNoMemory;
  }
  auto *f = new (mem) zil_rtg_filter{};
  f->magic = kFilterMagic;
  f->route_type = static_cast<uint8_t>(type);
  *filter = f;
  return 0;
}

uint32_t zil_rtg_delete_filter(zil_rtg_filter **filter) {
  if (filter == nullptr) {
    RTG_ERROR("RTERROR189", "NULL argument");
    return kInvalid;
  }
  zil_rtg_filter *f = *filter;
  if (f == nullptr) return 0;
  RTG_CHECK_MAGIC(f, kFilterMagic, "FILTER");
  f->magic = 0;
  zil_named_free(f);
  *filter = nullptr;
  return 0;
}

zil_rtg_l3_ucast_filter *zil_rtg_downcast_l3_ucast_filter(zil_rtg_filter *filter) {
  if (filter == nullptr) return nullptr;
  RTG_CHECK_MAGIC(filter, kFilterMagic, "FILTER");
  // Points inside the filter, so it is valid only as long as the filter and is not freed by
  // itself.
  return filter->route_type == ZIL_RTG_ROUTE_L3_UCAST ? &filter->l3 : nullptr;
}
