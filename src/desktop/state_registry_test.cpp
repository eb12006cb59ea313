/*
 * Registers two small types and checks what lookup, repeated registration and clearing give back.
 */
#include "desktop/state_registry.h"

#include <gtest/gtest.h>

namespace omvi::desktop {
namespace {

struct A { int v = 1; };
struct B { int v = 2; };

TEST(StateRegistryTest, OneInstancePerTypeInRegistrationOrder) {
  StateRegistry r;
  EXPECT_TRUE(r.manage(std::make_shared<B>()));
  EXPECT_TRUE(r.manage(std::make_shared<A>()));
  // The refused A{5} must not replace the first instance, so the value read next is still 1.
  EXPECT_FALSE(r.manage(std::make_shared<A>(A{5})));
  EXPECT_EQ(r.get<A>().v, 1);
  EXPECT_EQ(r.order(), (std::vector<std::type_index>{typeid(B), typeid(A)}));
  r.clear();
  EXPECT_EQ(r.try_get<A>(), nullptr);
  EXPECT_THROW(r.get<A>(), std::logic_error);
}

}  // namespace
}  // namespace omvi::desktop
