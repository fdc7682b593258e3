// Requests that end without a result: a client's cleanup while jobs and
// late results are in flight, and the shut-down of the machinery.
#include <gtest/gtest.h>
#include <zil/zil_async.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "async_family.h"

namespace {

using namespace tfam;

// A thread that runs fn and can be seen blocked.
class Blocker {
 public:
  // fn is copied into the thread's closure, so it may be a temporary. What it captures by
  // reference must live until join().
  explicit Blocker(std::function<uint32_t()> fn)
      : thread_([this, fn] {
          // Stored before fn runs, so a non-zero id tells wait_until_blocked() which thread's
          // state to read.
          tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
          rc_ = fn();
        }) {}
  // Wait until the thread sleeps: nothing else here holds a lock it could
  // block on, so it sleeps in the wait it was started for.
  void wait_until_blocked() {
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_TRUE(zil::test::eventually([&] { return tid_.load() != 0; }));
    const std::string path = "/proc/self/task/" + std::to_string(tid_.load()) + "/stat";
    EXPECT_TRUE(zil::test::eventually([&] {
      std::ifstream stat(path);
      std::string line;
      std::getline(stat, line);
      // The thread name stands in parentheses and may itself hold spaces or a ')', so the search
      // runs from the end. In "17 (a) b) S 1" the last ')' is at index 8 and the state letter at
      // 10, which is close + 2. An unreadable file leaves the line empty, and the poll tries
      // again.
      const size_t close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    })) << "the thread never blocked";
  }
  // Must be called once before the object goes: destroying a joinable std::thread ends the
  // process. Joining also makes the plain read of rc_ free of a race.
  uint32_t join() {
    thread_.join();
    return rc_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  // Starts as a value other than 0, so a result that was never stored cannot pass for success.
  uint32_t rc_ = 0xFFFFFFFFu;
  // Declared last because members are initialised in this order: the thread writes tid_ and rc_ as
  // soon as it starts.
  std::thread thread_;
};

// The caller owns the returned object. The closure holds its own copy of the future, and the wait
// uses that copy's address.
Blocker *start_waiter(const future &f) {
  return new Blocker([f] { return zil_async_wait(&f); });
}

TEST_F(AsyncTest, CleanupSettlesOnlyTheClientsRequests) {
  Client gone{0, 1};
  Client stays{0, 2};
  Plan hold{Answer::kHold};
  zil_async_req with_callback = make_req(note_callback);
  zil_async_req without = make_req(nullptr);
  future cb{}, waited{}, done{}, other{};
  ASSERT_EQ(request_async(gone, Backend::kAsync, &hold, &with_callback, &cb), 0u);
  const uint32_t cb_op = async_backend().take();
  ASSERT_EQ(request_async(gone, Backend::kAsync, &hold, &without, &waited), 0u);
  // Ids come out oldest first, so this one is removed to let the next take() return the id of
  // done.
  async_backend().take();
  ASSERT_EQ(request_async(gone, Backend::kAsync, &hold, &without, &done), 0u);
  ASSERT_EQ(answer_by_op_id(async_backend().take(), 0, 9), 0u);
  ASSERT_EQ(request_async(stays, Backend::kAsync, &hold, &without, &other), 0u);
  const uint32_t other_op = async_backend().take();

  // A provider that guarded the callback request before the cleanup.
  zil_async_ctx *late = nullptr;
  // The guard keeps the context usable across the cleanup, until the yield below gives it back.
  ASSERT_EQ(zil_async_impl_op_guard(cb_op, &late), 0u);

  std::unique_ptr<Blocker> waiter(start_waiter(waited));
  waiter->wait_until_blocked();
  // match_client picks the contexts whose kClient word equals the tag 1; the request of stays
  // carries 2 and is passed over.
  zil_async_impl_walk_and_cleanup(match_client, reinterpret_cast<void *>(gone.tag));
  EXPECT_EQ(waiter->join(), 0u) << "the waiter wakes";

  uint32_t status = 0, value = 0;
  EXPECT_EQ(get_result(&waited, &status, &value), kNotFound)
      << "a request settled without a result does not report success";
  EXPECT_EQ(zil_async_wait(&waited), kNotFound);
  EXPECT_EQ(provide(late, 0, 1), kProvidedTwice);  // nothing reached the client
  zil_async_impl_op_yield(late);
  EXPECT_EQ(answer_by_op_id(cb_op, 0, 1), kNotFound);
  EXPECT_EQ(get_result(&cb, &status, &value), kNotFound);
  EXPECT_TRUE(journal().deliveries().empty());
  EXPECT_EQ(get_result(&done, &status, &value), 0u) << "a result already there stays";
  EXPECT_EQ(value, 9u);

  // Only other is left: cb and waited were ended by the cleanup, and collecting done withdrew it.
  EXPECT_EQ(in_use(), 1u);
  ASSERT_EQ(answer_by_op_id(other_op, 0, 4), 0u);
  EXPECT_EQ(get_result(&other, &status, &value), 0u);
  EXPECT_EQ(value, 4u);
  wait_none_in_use();
}

TEST_F(AsyncTest, CleanupWithAJobQueuedAndAResultInDelivery) {
  Client gone{make_client_zdm(), 1};
  Latch started, gate;
  Plan blocker{Answer::kValue, 1, &gate, &started};
  Plan queued{Answer::kValue, 2};
  zil_async_req req = make_req(nullptr);
  zil_async_req with_callback = make_req(collect_in_callback);
  future fb{}, fq{}, fd{};
  // A default Client has tag 0, so the cleanup for tag 1 leaves this request alone while it holds
  // up the synchronous back end.
  ASSERT_EQ(request_async(Client{}, Backend::kSync, &blocker, &req, &fb), 0u);
  started.wait();
  ASSERT_EQ(request_async(gone, Backend::kSync, &queued, &with_callback, &fq), 0u);
  // A result already queued to the client's zdm when the cleanup comes.
  Plan at_once{Answer::kAtOnce, 3};
  Latch client_busy, client_gate;
  auto block_client = [](zdmh, void *data, uint64_t) {
    auto *latches = static_cast<Latch **>(data);
    latches[0]->open();
    latches[1]->wait();
  };
  Latch *latches[2] = {&client_busy, &client_gate};
  // Occupies the client's single thread, so the delivery job made below stays queued until
  // client_gate opens.
  ASSERT_EQ(zil_dm_execute(gone.zdm, block_client, latches, 0), 0);
  client_busy.wait();
  // kAtOnce provides the result inside this call, so the delivery is already queued when it
  // returns.
  ASSERT_EQ(request_async(gone, Backend::kAsync, &at_once, &with_callback, &fd), 0u);

  zil_async_impl_walk_and_cleanup(match_client, reinterpret_cast<void *>(gone.tag));
  client_gate.open();
  gate.open();
  EXPECT_EQ(zil_async_wait(&fb), 0u);
  uint32_t status = 0, value = 0;
  EXPECT_EQ(get_result(&fb, &status, &value), 0u);
  // The delivered result's callback runs and finds its request gone.
  const std::vector<Delivery> d = journal().wait_deliveries(1);
  EXPECT_EQ(d[0].f.op_id, fd.op_id);
  EXPECT_EQ(d[0].rc, kNotFound);
  // The queued operation did not run.
  Plan last{Answer::kValue, 4};
  future fl{};
  // Queued after the cancelled operation, so once this one has finished, the earlier one would
  // have shown up in ops_run() had it run.
  ASSERT_EQ(request_async(Client{}, Backend::kSync, &last, &req, &fl), 0u);
  EXPECT_EQ(zil_async_wait(&fl), 0u);
  EXPECT_EQ(get_result(&fl, &status, &value), 0u);
  EXPECT_EQ(journal().ops_run(), (std::vector<uint32_t>{fb.op_id, fl.op_id}));
  EXPECT_EQ(journal().deliveries().size(), 1u);
  wait_none_in_use();
  zil_dm_destroy(&gone.zdm);
}

TEST_F(AsyncTest, ShutdownEndsOutstandingRequestsAndWakesWaiters) {
  Latch started, gate;
  Plan blocker{Answer::kValue, 1, &gate, &started};
  Plan queued{Answer::kValue, 2};
  Plan hold{Answer::kHold};
  zil_async_req req = make_req(nullptr);
  zil_async_req with_callback = make_req(note_callback);
  future fb{}, fq{}, fh{}, fc{};
  ASSERT_EQ(request_async(Client{}, Backend::kSync, &blocker, &req, &fb), 0u);
  started.wait();
  ASSERT_EQ(request_async(Client{}, Backend::kSync, &queued, &req, &fq), 0u);
  ASSERT_EQ(request_async(Client{}, Backend::kAsync, &hold, &req, &fh), 0u);
  const uint32_t held = async_backend().take();
  ASSERT_EQ(request_async(Client{}, Backend::kAsync, &hold, &with_callback, &fc), 0u);
  // Empties the list of held ids, which lives in a static object that outlasts this test.
  async_backend().take();

  std::unique_ptr<Blocker> waiter(start_waiter(fh));
  waiter->wait_until_blocked();
  // The shut-down needs a thread of its own: it waits for the running operation, and that
  // operation waits for the gate this thread opens.
  Blocker stopper([] {
    zil_async_impl_fini();
    return 0u;
  });
  // Once the shut-down waits for the running operation, let it end: the
  // operation queued behind it must not run.
  stopper.wait_until_blocked();
  gate.open();
  stopper.join();
  // Unlike the client cleanup, where a blocked waiter returns 0, the shut-down hands it kNotFound.
  EXPECT_EQ(waiter->join(), kNotFound) << "a waiter wakes with a failure";
  EXPECT_EQ(answer_by_op_id(held, 0, 1), kNotFound);
  EXPECT_EQ(zil_async_wait(&fq), kNotFound);
  uint32_t status = 0, value = 0;
  // The operation did run to its end, yet its result cannot be collected after the shut-down.
  EXPECT_EQ(get_result(&fb, &status, &value), kNotFound);
  EXPECT_EQ(journal().ops_run(), (std::vector<uint32_t>{fb.op_id}));
  EXPECT_TRUE(journal().deliveries().empty());
  wait_none_in_use();
  EXPECT_EQ(zil_async_impl_get_zdm(), 0u);

  // The machinery starts again afterwards.
  ASSERT_EQ(zil_async_impl_init(0), 0u);
  // TearDown calls zil_async_impl_fini() again, which then stops this second start.
  Plan again{Answer::kValue, 5};
  future fa{};
  ASSERT_EQ(request_async(Client{}, Backend::kSync, &again, &req, &fa), 0u);
  EXPECT_EQ(zil_async_wait(&fa), 0u);
  EXPECT_EQ(get_result(&fa, &status, &value), 0u);
  EXPECT_EQ(value, 5u);
}

}  // namespace
