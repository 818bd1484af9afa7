// The per-table record cache: enabling, learning, dropping, stale reads and memory.
#include "orm/rest_cache.h"

#include <gtest/gtest.h>

#include "orm/orm.h"
#include "storage/storage.h"

namespace tarkun {
namespace {

class RestCacheTest : public ::testing::Test {
 protected:
  RestCacheTest()
      : model({&TSQLAuthGroup::Class(), &TSQLAuthUser::Class()}), server(model, false) {}
  TSQLModel model;
  TSQLRestServerDB server;  // any TSQLRest owns a cache; this one is the simplest to build
};

TEST_F(RestCacheTest, NothingIsCachedUntilEnabled) {
  TSQLRestCache& cache = server.Cache();
  cache.Notify(0, 5, "{\"ID\":5}", soSelect);
  EXPECT_EQ("", cache.Retrieve(5, 0));
  EXPECT_TRUE(cache.SetCache(TSQLAuthGroup::Class(), 5));
  cache.Notify(0, 5, "{\"ID\":5}", soSelect);
  EXPECT_EQ("{\"ID\":5}", cache.Retrieve(5, 0));
  // only listed IDs are learnt, unless the whole table is cached
  cache.Notify(0, 6, "{\"ID\":6}", soInsert);
  EXPECT_EQ("", cache.Retrieve(6, 0));
  EXPECT_TRUE(cache.SetCache(TSQLAuthGroup::Class()));
  cache.Notify(0, 6, "{\"ID\":6}", soInsert);
  EXPECT_EQ("{\"ID\":6}", cache.Retrieve(6, 0));
  EXPECT_EQ(16u, cache.CachedMemory());
  // another table is not affected
  EXPECT_EQ("", cache.Retrieve(5, 1));
  EXPECT_FALSE(cache.SetCache(TSQLAuthGroup::Class(), 0));
}

TEST_F(RestCacheTest, DeletionsAndFlushesDropCopies) {
  TSQLRestCache& cache = server.Cache();
  cache.SetCache(TSQLAuthGroup::Class());
  cache.Notify(0, 1, "{\"ID\":1}", soSelect);
  cache.Notify(0, 2, "{\"ID\":2}", soSelect);
  cache.NotifyDeletion(0, 1);
  EXPECT_EQ("", cache.Retrieve(1, 0));
  EXPECT_EQ("{\"ID\":2}", cache.Retrieve(2, 0));
  cache.Flush(TSQLAuthGroup::Class());
  EXPECT_EQ("", cache.Retrieve(2, 0));
  EXPECT_EQ(0u, cache.CachedMemory());
  cache.Notify(0, 2, "{\"ID\":2}", soSelect);
  cache.Flush();
  EXPECT_EQ("", cache.Retrieve(2, 0));
}

TEST_F(RestCacheTest, AReadOlderThanTheLatestWriteIsNotKept) {
  TSQLRestCache& cache = server.Cache();
  cache.SetCache(TSQLAuthGroup::Class(), 3);
  const uint64_t before = cache.Generation(0);
  // a write lands while the read is on its way
  cache.NotifyDeletion(0, 3);
  cache.Notify(0, 3, "{\"ID\":3,\"old\":1}", soSelect, before);
  EXPECT_EQ("", cache.Retrieve(3, 0));
  cache.Notify(0, 3, "{\"ID\":3}", soSelect, cache.Generation(0));
  EXPECT_EQ("{\"ID\":3}", cache.Retrieve(3, 0));
}

}  // namespace
}  // namespace tarkun
