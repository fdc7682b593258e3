/*
 * zil_demo - a short tour of libzil on the host stand-in.
 *
 * Shows the library version, memory charged by type, an element pool at
 * work, an MD5 digest, process parameters, error texts, identifiers and a
 * dispatch manager running deferred calls and a timer on a thread pool,
 * then the network service with the MORV routing shim: a routing client
 * bound against the host's routing information base, its route table
 * found and bound, the routes loaded into the host read back in batches
 * through a getter, and the routing trace buffer.
 * It grows as the families land.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <morv/host_ctl.h>
#include <zil/zil.h>

/* The demo's own "zil.shm.root" ("/zil-demo.<pid>."), so that its trace
 * buffers and tables never meet another process's, and every object under
 * it is removed when the demo ends. */
static char shm_root[64];

/* Registered with atexit by main, so it runs after main returns and relies on shm_root being
   filled in by then. The dot that ends the prefix matters: "zil-demo.12." does not match an object
   of process 123, whose name starts "zil-demo.123.". */
static void remove_shm_objects(void) {
  /* POSIX shared-memory objects appear in /dev/shm without the leading '/'. */
  const char *prefix = shm_root + 1;
  DIR *dir = opendir("/dev/shm");
  /* Without a readable /dev/shm the clean-up is skipped quietly; the process is already exiting
     and has nobody to report to. */
  if (dir == NULL) return;
  const struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (strncmp(entry->d_name, prefix, strlen(prefix)) != 0) continue;
    char name[300];
    /* shm_unlink wants the leading slash back. 300 bytes hold it, the longest Linux file name
       (255) and the terminator. */
    snprintf(name, sizeof name, "/%s", entry->d_name);
    shm_unlink(name);
  }
  closedir(dir);
}

/* Print every memory type of the library that holds blocks right now. */
static void show_memory(const char *when) {
  printf("memory charged to \"%s\" %s:\n", ZIL_MEM_LIBRARY_NAME, when);
  int shown = 0;
  for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type) {
    /* The counts come from the host's own accounting, so a block that was freed drops out of the
       next listing by itself. */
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
  /* One slot more than the pool has elements, because the loop below asks for a fifth element on
     purpose to show the refusal. A refused request leaves NULL in its slot and is not counted in
     got, so the freeing loop never reaches it. */
  void *taken[kCount + 1];
  int got = 0;
  while (got < kCount + 1 && (taken[got] = zil_mem_chunk_malloc(pool)) != NULL) ++got;
  printf("element pool of %d: handed out %d, then refused (destroyable: %u)\n", kCount, got,
         zil_mem_chunk_is_destroyable(pool));
  for (int i = 0; i < got; ++i) zil_mem_chunk_free(pool, taken[i]);
  /* Read into a variable before the printf: C leaves the order of argument evaluation open, so the
     destroy call in the same argument list could otherwise run before the question is asked. */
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

static void show_parameters_and_errors(void) {
  /* The value is set for the process, not just for this printout, and main calls this function
     before show_dispatch creates its thread pool. */
  zil_ppm_set_integer("zil.dm.threads.max", 6);
  int32_t max_threads = 0;
  zil_ppm_get_integer("zil.dm.threads.max", 10, &max_threads);
  const char *root = NULL;
  zil_ppm_get_string("zil.shm.root", "", &root);
  printf("parameters: zil.dm.threads.max = %d, zil.shm.root = \"%s\"\n", max_threads, root);

  const zil_cerrno_code codes[] = {0xA0000016u, 0xA000000Cu, 0xA0000002u};
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i)
    printf("  0x%08X: %s\n", codes[i], cerr_strerror(codes[i]));
}

static void show_identifiers(void) {
  zil_idm_pool_hdl pool = 0;
  if (zil_idm_pool_create("demo ids", 16, 0, &pool) != 0) return;
  /* Only the addresses of these ints serve as contexts; their values are never read. They live on
     this stack frame, so the identifiers are released and the pool destroyed before the function
     returns. */
  int contexts[3];
  zil_idm_id ids[3];
  for (int i = 0; i < 3; ++i) zil_idm_get_id(pool, &contexts[i], &ids[i]);
  printf("identifiers 0x%08X 0x%08X 0x%08X;", ids[0], ids[1], ids[2]);
  zil_idm_release_id(pool, ids[1]);
  void *gone = zil_idm_lookup_and_retain_id(pool, ids[1]);
  printf(" after releasing the second, its lookup finds %s\n", gone ? "it" : "nothing");
  /* The second identifier was released above, so only the first and third are left to give back. */
  zil_idm_release_id(pool, ids[0]);
  zil_idm_release_id(pool, ids[2]);
  zil_idm_pool_destroy(&pool);
}

/* Deferred calls and a timer, run by the instance's own thread pool. */
static pthread_mutex_t demo_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t demo_done = PTHREAD_COND_INITIALIZER;
/* Both are written by pool threads and read by show_dispatch, so they are touched only with
   demo_lock held. */
static int demo_calls, demo_timer_fired;

/* Runs on a pool thread. The line is printed before the count goes up, both under the lock, so
   show_dispatch cannot move on to tear the instance down while a call still has its text to print. */
static void deferred_call(zdmh dm, void *data, uint64_t modifier) {
  (void)dm;
  pthread_mutex_lock(&demo_lock);
  printf("  deferred call %s (modifier %" PRIu64 ")\n", (const char *)data, modifier);
  ++demo_calls;
  pthread_cond_broadcast(&demo_done);
  pthread_mutex_unlock(&demo_lock);
}

static void timer_fired(zdmh dm, zil_dm_timer timer, void *ctx) {
  (void)dm, (void)timer, (void)ctx;
  pthread_mutex_lock(&demo_lock);
  printf("  timer fired after 20 ms\n");
  demo_timer_fired = 1;
  pthread_cond_broadcast(&demo_done);
  pthread_mutex_unlock(&demo_lock);
}

static void show_dispatch(void) {
  zdmh dm = 0;
  if (zil_dm_create(&dm, "demo zdm", 0) != 0) return;
  printf("dispatch manager \"%s\" with a pool of threads:\n", zil_dm_get_name(dm));
  zil_dm_threadpool_create(dm, 0, NULL, NULL);
  zil_dm_timer timer;
  zil_dm_timer_register(dm, &timer, timer_fired, NULL);
  /* tv_nsec counts nanoseconds: 20 * 1000 * 1000 is 20 ms, the delay timer_fired names in its
     text. Change both together. */
  const struct timespec delay = {0, 20 * 1000 * 1000};
  zil_dm_timer_settime(dm, timer, &delay);
  static const char *names[] = {"one", "two", "three"};
  for (uint64_t i = 0; i < 3; ++i) zil_dm_execute(dm, deferred_call, (void *)names[i], i);

  /* The condition is tested under the lock before any wait, so callbacks that finished earlier are
     not missed. The loop is needed because each callback broadcasts: after the first deferred call
     the count is 1 and the wait must resume, and a wakeup may also be spurious. */
  pthread_mutex_lock(&demo_lock);
  while (demo_calls < 3 || !demo_timer_fired) pthread_cond_wait(&demo_done, &demo_lock);
  pthread_mutex_unlock(&demo_lock);
  zil_dm_timer_register(dm, &timer, NULL, NULL);
  zil_dm_destroy(&dm);
}

/* Routes the host holds before the client comes: four owners, next hops
 * on two interfaces, and a run of /24s, in the default VRF's IPv4 table. */
static void load_host_routes(uint32_t table_id) {
  /* The two interface numbers used by the next hops below, 300 and 400, are added first. */
  host_qm_add_if(3, 300);
  host_qm_add_if(4, 400);
  const host_kelt_nh via_3 = {0xC0000201u, {0}, 0, 0, 300, 0};                  /* 192.0.2.1 */
  const host_kelt_nh ecmp[2] = {{0xC6336401u, {0}, 0, 0, 300, 65000},          /* 198.51.100.1 */
                                {0xC6336402u, {0}, 0, 0, 400, 65000}};         /* 198.51.100.2 */
  /* The last number of each path is the length of the next-hop array before it: 2 for the path
     that uses ecmp, 1 for those that point at via_3. It must follow any change to the arrays. */
  const host_kelt_path connected = {"direct", 0, 0, 0, 0, &via_3, 1};
  const host_kelt_path ospf = {"ospf-demo", 8, 20, 0, 8, &via_3, 1};
  const host_kelt_path bgp = {"bgp-65000", 5, 200, 0, 5, ecmp, 2};
  const host_kelt_path fixed = {"static", 2, 1, 0, 7, &via_3, 1};
  host_kelt_add_path(table_id, 0xC0000200u, 24, &connected); /* 192.0.2.0/24 */
  host_kelt_add_path(table_id, 0x0A000000u, 8, &ospf);       /* 10.0.0.0/8 */
  host_kelt_add_path(table_id, 0x0A010000u, 16, &bgp);       /* 10.1.0.0/16 */
  host_kelt_load_seq(table_id, 0xAC100000u, 24, 6, &fixed);  /* 172.16.0.0/24 ... */
}

static void show_routes(uint32_t rtableh);

/* After the service is up, rc carries the first failure through the whole function: each later
   step runs only while it is 0, and control still reaches the teardown at the end. */
static void show_routing(void) {
  uint32_t rc = zil_rtg_register_shim_morv_kelt();
  if (rc == 0) rc = zil_netinfra_init(0);
  if (rc != 0) {
    printf("routing: the network service did not start: %s\n", cerr_strerror(rc));
    return;
  }
  printf("routing: network service started with the MORV routing shim\n");
  zil_rtg_bind_attr attr;
  zil_rtg_bind_attr_init(&attr);
  attr.protocol = 0x400; /* ospf */
  attr.tag = "demo";
  attr.afi = ZIL_RTG_AFI_IPV4;
  attr.safi = ZIL_RTG_SAFI_UNICAST;
  zil_async_req req;
  zil_async_req_init(&req);
  zil_rtg_clienth client = 0;
  future f;
  memset(&f, 0, sizeof f);
  zil_rtg_bind_result result;
  memset(&result, 0, sizeof result);
  /* An asynchronous call can fail at four points, checked in turn: starting it, waiting on the
     future, fetching the result, and the operation's own op_status. A zero from the first three
     does not mean that the bind succeeded. */
  rc = zil_rtg_bind_async(&attr, NULL, &req, &client, &f);
  if (rc == 0) rc = zil_async_wait(&f);
  if (rc == 0) rc = zil_rtg_bind_get_result(&f, &result);
  if (rc == 0) rc = result.op_status;
  printf("  client bound: %s; the host knows it as \"ospf-demo\" (client id %u)\n",
         cerr_strerror(rc), host_kelt_client_find(1, "ospf-demo"));

  /* The route table: its ID by VRF and topology, its names, its binding. */
  zil_rtg_l3_ucast_rtable_info info;
  zil_rtg_l3_ucast_rtable_info_init(&info);
  uint32_t table_id = 0;
  if (rc == 0) rc = zil_rtg_l3_ucast_rtable_find_id(client, &info, &table_id);
  zil_rtg_l3_ucast_rtable_attr names;
  /* Zeroed because the free call below runs even when the lookup failed and nothing filled it in. */
  memset(&names, 0, sizeof names);
  if (rc == 0) rc = zil_rtg_l3_ucast_rtable_get_attr(client, table_id, &names);
  if (rc == 0)
    printf("  route table of VRF \"%s\", topology \"%s\": ID 0x%x, VRF \"%s\", table \"%s\"\n",
           info.vrf, info.topology, table_id, names.vrf, names.topology);
  zil_rtg_l3_ucast_rtable_free_attr(&names);
  if (rc == 0) {
    load_host_routes(table_id);
    printf("  %u routes loaded into the host's table 0x%x\n", host_kelt_route_count(table_id),
           table_id);
  }
  uint32_t rtableh = 0;
  zil_rtg_bind_rtable_result bound;
  memset(&bound, 0, sizeof bound);
  /* The future was used up by the client bind, so it is cleared before it carries the table bind. */
  memset(&f, 0, sizeof f);
  if (rc == 0) rc = zil_rtg_bind_rtable_async(client, table_id, &req, &rtableh, &f);
  if (rc == 0) rc = zil_async_wait(&f);
  if (rc == 0) rc = zil_rtg_bind_rtable_get_result(&f, &bound);
  if (rc == 0) rc = bound.op_status;
  printf("  route table bound: %s\n", cerr_strerror(rc));
  if (rc == 0) show_routes(rtableh);

  /* Teardown reverses the setup: table, client, service, shim. A handle still at 0 was never bound
     and is skipped. */
  if (rtableh != 0) zil_rtg_unbind_rtable(&rtableh);
  if (client != 0) zil_rtg_unbind(&client);
  zil_netinfra_fini();
  zil_rtg_deregister_shim_morv_kelt();
  printf("  routing trace buffer:\n");
  zil_dt_buffer_dump_console("zil.rtg.buffer.events");
}

/* A prefix or next-hop address as text. */
static const char *addr_text(const struct sockaddr_storage *ss, char *buf, size_t size) {
  /* Any family other than AF_INET is treated as IPv6 here; inet_ntop rejects families it does not
     know, and the caller then gets "?". */
  const void *a = ss->ss_family == AF_INET ? (const void *)&((const struct sockaddr_in *)ss)->sin_addr
                                           : (const void *)&((const struct sockaddr_in6 *)ss)->sin6_addr;
  return inet_ntop(ss->ss_family, a, buf, (socklen_t)size) ? buf : "?";
}

/* One buf serves every address: the prefix is copied into its own array before the next-hop loop
   overwrites buf, and each hop is printed before the next one is converted. */
static void print_route(zil_rtg_route *route) {
  const zil_rtg_l3_ucast_route *view = zil_rtg_downcast_l3_ucast_route(route);
  char buf[INET6_ADDRSTRLEN];
  zil_rtg_route_owner owner = {0, NULL};
  zil_rtg_route_get_owner(route, &owner);
  uint32_t count = 0;
  zil_rtg_route_get_num_next_hops(route, &count);
  char prefix[INET6_ADDRSTRLEN + 8];
  snprintf(prefix, sizeof prefix, "%s/%u", addr_text(&view->prefix.addr, buf, sizeof buf),
           view->prefix.len);
  printf("    %-18s owner %s%s%s, metric %u, type %u, %u next hop%s\n", prefix,
         zil_proto_to_string(owner.protocol), owner.tag ? " " : "", owner.tag ? owner.tag : "",
         view->metric, view->route_type, count, count == 1 ? "" : "s");
  for (zil_rtg_next_hop *nh = zil_rtg_route_get_next_hop(route, NULL); nh != NULL;
       nh = zil_rtg_route_get_next_hop(route, nh)) {
    const zil_rtg_l3_ucast_next_hop *hop = zil_rtg_downcast_l3_ucast_next_hop(nh);
    printf("      via %s, interface %" PRIu64 ", tag %lu\n", addr_text(&hop->addr, buf, sizeof buf),
           hop->ifh, (unsigned long)hop->shim_word);
  }
}

/* Read the table in batches of four and print each route with its next hops. */
static void show_routes(uint32_t rtableh) {
  zil_rtg_getter *getter = NULL;
  uint32_t rc = zil_rtg_create_getter(rtableh, &getter);
  if (rc == 0) rc = zil_rtg_getter_set_max_routes(getter, 4);
  /* Two ways out: a failed step leaves rc nonzero, while the end of the table breaks out with rc
     still 0. The message after the loop depends on that difference. */
  for (uint32_t batch = 1; rc == 0; ++batch) {
    zil_async_req req;
    zil_async_req_init(&req);
    future f;
    memset(&f, 0, sizeof f);
    zil_rtg_get_routes_result result;
    memset(&result, 0, sizeof result);
    rc = zil_rtg_get_routes_async(getter, &req, &f);
    if (rc == 0) rc = zil_async_wait(&f);
    if (rc == 0) rc = zil_rtg_get_routes_get_result(&f, &result);
    if (rc == 0) rc = result.op_status;
    if (rc != 0) break;
    zil_rtg_rlist *list = NULL;
    zil_rtg_getter_get_rlist(getter, &list);
    printf("  batch %u, read from the host while walked:\n", batch);
    for (zil_rtg_route *r = zil_rtg_rlist_get_next_route(list, NULL); r != NULL;
         r = zil_rtg_rlist_get_next_route(list, r))
      print_route(r);
    /* Only a return of 1 asks for another round, which fetches a new batch through the same
       getter; the list pointer is obtained afresh each time. */
    if (zil_rtg_getter_next(getter) != 1) break;
  }
  if (rc != 0) printf("  reading the table failed: %s\n", cerr_strerror(rc));
  else printf("  the getter has read the whole table\n");
  zil_rtg_delete_getter(&getter);
}

int main(void) {
  /* The order counts: the root must be built before it is handed to the library, and set before
     any call that could create a shared-memory object under it. */
  snprintf(shm_root, sizeof shm_root, "/zil-demo.%ld.", (long)getpid());
  zil_ppm_set_string("zil.shm.root", shm_root);
  atexit(remove_shm_objects);
  printf("libzil %s (version id 0x%05X)\n\n", zil_get_version(), zil_get_version_id());
  _zil_named_init();

  void *blocks[3];
  /* One block of 4 * 256 = 1024 bytes under one type and two blocks, 100 and 64 bytes, under
     another, so the first listing has a type with a single block and one that adds up several. */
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
  printf("\n");
  show_parameters_and_errors();
  printf("\n");
  show_identifiers();
  printf("\n");
  show_dispatch();
  printf("\n");
  show_routing();
  return 0;
}
