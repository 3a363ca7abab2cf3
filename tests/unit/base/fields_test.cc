// Shared<T>: copies share one value, an edit never shows through another
// handle, and each value is destroyed exactly once, from any thread.
#include "base/fields.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vl {
namespace {

// Counts the values alive, so a leak or a double destruction shows.
struct Tracked {
  static inline std::atomic<int> alive{0};
  std::string text;
  Tracked() { ++alive; }
  explicit Tracked(std::string t) : text(std::move(t)) { ++alive; }
  Tracked(const Tracked& o) : text(o.text) { ++alive; }
  Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++alive; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
  ~Tracked() { --alive; }
};

class SharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)*Shared<Tracked>();  // the value every empty handle reads, made once and kept
    Tracked::alive = 0;
  }
  void TearDown() override { EXPECT_EQ(Tracked::alive, 0) << "a value leaked or was destroyed twice"; }
};

// A membership costs one handle, so the handle is one pointer.
static_assert(sizeof(Shared<Tracked>) == sizeof(void*));

TEST_F(SharedTest, DefaultHandleReadsAsEmptyValueAndEditGivesItItsOwn) {
  Shared<Tracked> a;
  Shared<Tracked> b;
  EXPECT_EQ(a->text, "");
  EXPECT_TRUE(a.SameAs(b));  // both hold nothing
  a.Edit().text = "x";
  EXPECT_EQ(a->text, "x");
  EXPECT_EQ(b->text, "");
  EXPECT_FALSE(a.SameAs(b));
}

TEST_F(SharedTest, EditCopiesOnlyWhileShared) {
  Shared<Tracked> a(Tracked("one"));
  Shared<Tracked> b = a;
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_EQ(&*a, &*b);

  b.Edit().text = "two";
  EXPECT_EQ(a->text, "one");
  EXPECT_EQ(b->text, "two");
  EXPECT_FALSE(a.SameAs(b));

  // Sole owner now: edited in place, no copy.
  const Tracked* before = &*b;
  b.Edit().text = "three";
  EXPECT_EQ(&*b, before);
  EXPECT_EQ(Tracked::alive, 2);
}

TEST_F(SharedTest, AssignmentsKeepEveryValueOwnedOnce) {
  Shared<Tracked> a(Tracked("a"));
  Shared<Tracked> b(Tracked("b"));
  Shared<Tracked> c = a;

  c = b;  // a still held by a
  EXPECT_EQ(c->text, "b");
  EXPECT_EQ(Tracked::alive, 2);

  Shared<Tracked>& same = c;  // self-assignment, through a reference
  c = same;
  c = std::move(same);
  EXPECT_EQ(c->text, "b");
  EXPECT_TRUE(c.SameAs(b));

  b = c;  // the same value on both sides
  EXPECT_EQ(Tracked::alive, 2);

  a = std::move(b);  // "a" goes, a takes b's reference
  EXPECT_EQ(Tracked::alive, 1);
  EXPECT_TRUE(a.SameAs(c));
  EXPECT_EQ(b->text, "");  // a moved-from handle holds nothing

  Shared<Tracked> d(std::move(a));
  EXPECT_TRUE(d.SameAs(c));
  c = Shared<Tracked>();
  EXPECT_EQ(Tracked::alive, 1);
  d = Shared<Tracked>();
  EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(SharedTest, HandlesCopiedAndDroppedOnManyThreadsFreeTheValueOnce) {
  {
    const Shared<Tracked> root(Tracked("group"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&root] {
        std::vector<Shared<Tracked>> copies;
        for (int i = 0; i < 2000; ++i) {
          copies.push_back(root);
          if (copies.back()->text != "group") ADD_FAILURE();
          if (i % 3 == 0) copies.pop_back();
        }
        // An edit on a shared value copies and leaves the others intact.
        copies.front().Edit().text = "own";
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(root->text, "group");
    EXPECT_EQ(Tracked::alive, 1);
  }
}

}  // namespace
}  // namespace vl
