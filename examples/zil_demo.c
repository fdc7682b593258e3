/*
 * zil_demo - a short tour of libzil on the host stand-in.
 *
 * Shows the library version, memory charged by type, an element pool at
 * work and an MD5 digest. It grows as the families land.
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <morv/host_ctl.h>
#include <zil/zil.h>

/* Print every memory type of the library that holds blocks right now. */
static void show_memory(const char *when) {
  printf("memory charged to \"%s\" %s:\n", ZIL_MEM_LIBRARY_NAME, when);
  int shown = 0;
  for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type) {
    const int64_t blocks = host_quillo_blocks(ZIL_MEM_LIBRARY_ID, type);
    if (blocks == 0) continue;
    char name[64] = "";
    host_quillo_type_name(ZIL_MEM_LIBRARY_ID, type, name, sizeof name);
    printf("  %-16s %4" PRId64 " blocks %8" PRId64 " bytes\n", name, blocks,
           host_quillo_bytes(ZIL_MEM_LIBRARY_ID, type));
    shown = 1;
  }
  if (!shown) printf("  nothing\n");
}

static void show_pool(void) {
  enum { kCount = 4 };
  zil_mem_chunk_hdl pool = zil_mem_chunk_create(48, kCount, ZIL_MEM_CHUNK_ZEROED, 0, 0, "demo pool");
  void *taken[kCount + 1];
  int got = 0;
  while (got < kCount + 1 && (taken[got] = zil_mem_chunk_malloc(pool)) != NULL) ++got;
  printf("element pool of %d: handed out %d, then refused (destroyable: %u)\n", kCount, got,
         zil_mem_chunk_is_destroyable(pool));
  for (int i = 0; i < got; ++i) zil_mem_chunk_free(pool, taken[i]);
  const uint32_t destroyable = zil_mem_chunk_is_destroyable(pool);
  printf("all given back (destroyable: %u, destroyed: %s)\n", destroyable,
         zil_mem_chunk_destroy(pool) ? "yes" : "no");
}

static void show_md5(const char *text) {
  zil_md5_ctx ctx;
  uint8_t digest[16];
  zil_md5_init(&ctx);
  zil_md5_update(&ctx, text, (uint32_t)strlen(text));
  zil_md5_finish(digest, &ctx);
  printf("md5(\"%s\") = ", text);
  for (int i = 0; i < 16; ++i) printf("%02x", digest[i]);
  printf("\n");
}

int main(void) {
  printf("libzil %s (version id 0x%05X)\n\n", zil_get_version(), zil_get_version_id());
  _zil_named_init();

  void *blocks[3];
  blocks[0] = _zil_named_tcalloc(4, 256, ZIL_MEM_UTILS);
  blocks[1] = _zil_named_tmalloc(100, ZIL_MEM_RTG);
  blocks[2] = _zil_named_tmalloc(64, ZIL_MEM_RTG);
  show_memory("with three blocks out");
  for (int i = 0; i < 3; ++i) zil_named_free(blocks[i]);
  show_memory("after they are freed");
  printf("\n");

  show_pool();
  printf("\n");
  show_md5("message digest");
  return 0;
}
