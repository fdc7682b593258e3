// Shared test kit: a client's dispatch manager, served by one thread of
// its own, as a family's client would have it. Destroy it with
// zil_dm_destroy.
#pragma once

#include <gtest/gtest.h>
#include <zil/zil_dm.h>

namespace zil::test {

inline zdmh make_one_thread_zdm(const char *name) {
  zdmh h = 0;
  EXPECT_EQ(zil_dm_create(&h, name, 0), 0);
  zil_dm_threadpool_attr attr;
  zil_dm_threadpool_attr_init(&attr);
  attr.min_wait = 1;
  attr.max_wait = 1;
  attr.max = 1;
  EXPECT_EQ(zil_dm_threadpool_create(h, 0, &attr, nullptr), 0);
  return h;
}

}  // namespace zil::test
