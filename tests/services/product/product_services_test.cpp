/*
 * Tests how the production and development product lists become one, first by calling the merge
 * function on a table of cases, then by running the service against a loopback cloud. Each service
 * test sets the cloud's replies, starts the call and pumps the queue until the completion fires or
 * the cache changes. It then compares the outcome with what the service holds. The fixture puts
 * one product named "cached" in the cache beforehand, so a kept list can be told from a stored
 * one.
 */
#include "dizodi/services/product/product_services.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"

#include "support/held_answer.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::Outcome;
using dizodi::test::Reply;
using List = std::vector<KVXProductModel>;

constexpr const char* kProductsPath = "/partner/projectproduct/list";
constexpr const char* kDevelopmentPath = "/api/v1/projectproduct/list/development";

// A null id stands for a record that came without one; the merge decides by id, and the name only
// shows which record survived.
KVXProductModel model(std::optional<std::string> id, std::string name) {
  KVXProductModel m;
  m.productID = std::move(id);
  m.name = std::move(name);
  return m;
}

// An absent list and an empty one both give an empty vector, so a test that cares about the
// difference must look at the optional itself.
std::vector<std::string> names(const std::optional<List>& list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& m : *list) out.push_back(m.name.value_or("?"));
  return out;
}

TEST(ProductMerge, Cases) {
  struct Case {
    const char* what;
    List products;
    std::optional<List> development;
    // Null means the merge gives no list at all, which is not the same as an empty one.
    std::optional<std::vector<std::string>> expected;
  };
  // In the first case B is already among the product ids, so B' is skipped and C is appended: A,
  // B, C. New ids are compared with the products only, not with each other, which is why C and C2
  // both get in.
  const Case cases[] = {
      {"a development model with a known id is not added",
       {model("A", "A"), model("B", "B")},
       List{model("B", "B'"), model("C", "C")},
       std::vector<std::string>{"A", "B", "C"}},
      {"no products: development as it came",
       {},
       List{model("C", "C"), model("D", "D")},
       std::vector<std::string>{"C", "D"}},
      {"products without ids are dropped",
       {model(std::nullopt, "A")},
       List{model("C", "C")},
       std::vector<std::string>{"C"}},
      {"no product ids and no development list", {model(std::nullopt, "A")}, std::nullopt, std::nullopt},
      {"development list absent", {model("A", "A"), model("B", "B")}, std::nullopt, std::vector<std::string>{"A", "B"}},
      {"two development models with one new id are both added",
       {model("A", "A")},
       List{model("C", "C"), model("C", "C2")},
       std::vector<std::string>{"A", "C", "C2"}},
      {"a development model without id is not added after product ids",
       {model("A", "A")},
       List{model(std::nullopt, "X"), model("C", "C")},
       std::vector<std::string>{"A", "C"}},
      {"but stays when the development list is taken as it came",
       {},
       List{model(std::nullopt, "X")},
       std::vector<std::string>{"X"}},
      {"ids that differ in case are different here",
       {model("abc", "lower")},
       List{model("ABC", "upper")},
       std::vector<std::string>{"lower", "upper"}},
  };
  for (const auto& c : cases) {
    auto merged = dizodi::detail::mergeProductModels(c.products, c.development);
    // Both sides must agree on having a list before the expected one is dereferenced below; a
    // mismatch ends the whole test, so later cases do not run.
    ASSERT_EQ(merged.has_value(), c.expected.has_value()) << c.what;
    if (merged) {
      EXPECT_EQ(names(merged), *c.expected) << c.what;
    }
  }
}

class ProductServices : public dizodi::test::RestTest {
 protected:
  ProductServices() { cache().setProductList({model("OLD", "cached")}); }

  // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. After a
  // timeout the caller still gets an outcome, one that was never called.
  Outcome<List> fetch() {
    Outcome<List> o;
    service.getProductModelsList(o.completion());
    EXPECT_TRUE(runUntilCalled(o));
    return o;
  }

  KVXProductServices service{facade.serviceContext()};
};

TEST_F(ProductServices, FetchesBothListsInOrderAndCachesTheMerge) {
  cloud.reply("GET", kProductsPath, Reply{200, R"([{"modelId": "A", "name": "A"}, {"modelId": "B", "name": "B"}])"});
  cloud.reply("GET", kDevelopmentPath,
              Reply{200, R"([{"modelId": "B", "name": "B'"}, {"modelId": "C", "name": "C"}])"});
  auto o = fetch();
  // One completion covers both requests; it must not fire once per list.
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(o.error) << o.message();
  EXPECT_EQ(names(o.value), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(names(service.products()), (std::vector<std::string>{"A", "B", "C"}));
  auto requests = cloud.requests();
  // Stops here on a wrong count, since the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kProductsPath);
  EXPECT_EQ(requests[1].path, kDevelopmentPath);
}

// A test that fails an assertion ends with its request in flight; the
// completion that comes later finds its outcome gone and does nothing.
TEST_F(ProductServices, ACompletionWhoseOutcomeIsGoneDoesNothing) {
  cloud.reply("GET", kProductsPath, Reply{200, R"([{"modelId": "A", "name": "A"}])"});
  cloud.reply("GET", kDevelopmentPath, Reply{200, "[]"});
  {
    Outcome<List> gone;
    service.getProductModelsList(gone.completion());
  }
  // There is no outcome left to wait on, so the cached list turning from "cached" to "A" is the
  // sign that both answers were handled.
  ASSERT_TRUE(runUntil([&] { return names(service.products()) == std::vector<std::string>{"A"}; }));
  queue->runReady();
  EXPECT_EQ(cloud.requestCount(), 2u);
}

// Development models alone would leave every production product without
// its model: the cached list stays and the first request's error comes back.
TEST_F(ProductServices, FirstRequestFailureKeepsTheCachedListAndIsReported) {
  cloud.reply("GET", kProductsPath, Reply{400, R"({"message":"Products are resting","errorCode":1202})"});
  // This list arrives intact, yet C must show up neither in the value nor in the cache.
  cloud.reply("GET", kDevelopmentPath, Reply{200, R"([{"modelId": "C", "name": "C"}])"});
  auto o = fetch();
  EXPECT_EQ(o.calls, 1);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.message(), "Products are resting");
  // The body's errorCode 1202 comes back as this code, and its message is passed on unchanged.
  EXPECT_EQ(o.error->errorCode(), KVXErrorCode::email_not_verified);
  EXPECT_FALSE(o.value);
  EXPECT_EQ(names(service.products()), std::vector<std::string>{"cached"});
  EXPECT_EQ(cloud.requestCount(), 2u) << "the development list is still asked for";
}

// The one failure here that yields a value and an error together: the products alone are returned
// and cached, so a caller must not take an error to mean there is no list.
TEST_F(ProductServices, DevelopmentFailureGivesTheProductsAndTheError) {
  cloud.reply("GET", kProductsPath, Reply{200, R"([{"modelId": "A", "name": "A"}, {"modelId": "B", "name": "B"}])"});
  // The status is 200, but an id that is a number fails decoding, and that counts as a failed
  // request.
  cloud.reply("GET", kDevelopmentPath, Reply{200, R"([{"modelId": 5}])"});  // undecodable
  auto o = fetch();
  ASSERT_TRUE(o.error);
  EXPECT_EQ(names(o.value), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(names(service.products()), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ProductServices, BothFailingKeepsTheCachedList) {
  cloud.reply("GET", kProductsPath, Reply{500, "{}"});
  cloud.reply("GET", kDevelopmentPath, Reply{403, "{}"});
  auto o = fetch();
  EXPECT_EQ(o.calls, 1);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->errorCode(), KVXErrorCode::tokenExpired);
  EXPECT_FALSE(o.value);
  EXPECT_EQ(names(service.products()), std::vector<std::string>{"cached"});
}

// An empty first list is a success, but with no development list there is nothing to merge; the
// value is absent rather than empty, and the cached list is not wiped.
TEST_F(ProductServices, EmptyProductsAndFailedDevelopmentKeepTheCachedList) {
  cloud.reply("GET", kProductsPath, Reply{200, "[]"});
  cloud.reply("GET", kDevelopmentPath, Reply{500, "{}"});
  auto o = fetch();
  ASSERT_TRUE(o.error);
  EXPECT_FALSE(o.value);
  EXPECT_EQ(names(service.products()), std::vector<std::string>{"cached"});
}

// A sign-out while the second list is under way ends the call there: the
// first list, already in, is not stored, and the completion hears once that
// no one is logged in (the cloud's later answer changes nothing).
TEST_F(ProductServices, ASignOutWhileTheSecondListIsUnderWayStoresNothing) {
  cloud.reply("GET", kProductsPath, Reply{200, R"([{"modelId": "A", "name": "A"}])"});
  dizodi::test::HeldAnswer held;
  // The empty task does no work; posting it wakes the queue so that the wait below checks
  // held.asked() again. The handler keeps a raw pointer, so the queue must outlive it.
  cloud.handle("GET", kDevelopmentPath,
               held.handler(R"([{"modelId": "C", "name": "C"}])", [q = queue.get()] { q->post([] {}); }));
  Outcome<List> o;
  service.getProductModelsList(o.completion());
  ASSERT_TRUE(runUntil([&] { return held.asked(); }));
  // Plays the part of the sign-out: answers to requests sent before this point no longer count.
  router().dropEarlierAnswers();
  // The completion has to come while the second answer is still held, so the release must stay
  // after this wait.
  ASSERT_TRUE(runUntilCalled(o));
  held.release();
  cloudSettled();
  // Gives the late answer its chance to do harm before the checks: a second completion would make
  // calls 2, and a stored merge would replace "cached".
  queue->runReady();
  EXPECT_EQ(o.calls, 1);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), KVXError::Kind::unAuthenticated);
  EXPECT_FALSE(o.value);
  EXPECT_EQ(names(service.products()), (std::vector<std::string>{"cached"}));
}

TEST_F(ProductServices, AllDevicesReadsTheCache) {
  cache().setAllDevices({KVXDevice{.uuid = "d1"}, KVXDevice{.uuid = "d2"}});
  // Answers at once from the cache, with no completion and no cloud reply set up.
  auto devices = service.allDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].uuid, "d2");
  cache().setAllDevices({});
  // The facade's product service is this class.
  EXPECT_TRUE(std::dynamic_pointer_cast<KVXProductServices>(facade.product()));
}

}  // namespace
