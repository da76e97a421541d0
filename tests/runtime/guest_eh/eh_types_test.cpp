// The catch-clause matcher against guest type_info objects built in memory.
#include <gtest/gtest.h>

#include "guest/eh_types.h"
#include "guest_program.h"

using namespace guest_eh;
using vexa::eh::CatchMatches;

namespace {

struct World {
  TypeinfoRuntime& rt = typeinfo_runtime();
  // Fundamentals and pointers.
  TypeInfo t_char{rt.vptr(1), "c"}, t_void{rt.vptr(1), "v"}, t_int{rt.vptr(1), "i"}, t_nullptr{rt.vptr(1), "Dn"};
  TypeInfo t_fn{rt.vptr(3), "FvvE"};
  PointerTypeInfo p_char{rt.vptr(8), "Pc", 0, 0, &t_char, nullptr};
  PointerTypeInfo p_const_char{rt.vptr(8), "PKc", 1, 0, &t_char, nullptr};
  PointerTypeInfo p_void{rt.vptr(8), "Pv", 0, 0, &t_void, nullptr};
  PointerTypeInfo p_int{rt.vptr(8), "Pi", 0, 0, &t_int, nullptr};
  PointerTypeInfo p_fn{rt.vptr(8), "PFvvE", 0, 0, &t_fn, nullptr};
  // Classes: A is the common base.
  TypeInfo a{rt.vptr(5), "1A"};
  SiTypeInfo b1{rt.vptr(6), "2B1", &a}, b2{rt.vptr(6), "2B2", &a};
  VmiTypeInfo diamond{rt.vptr(7), "1D", 2, 2, {{&b1, (0 << 8) | 2}, {&b2, (8 << 8) | 2}}};
  // Virtual diamond: the A subobject's offset is read from each base's vtable.
  VmiTypeInfo vb1{rt.vptr(7), "3VB1", 0, 1, {{&a, (-24ll * 256) | 3}, {}}};
  VmiTypeInfo vb2{rt.vptr(7), "3VB2", 0, 1, {{&a, (-24ll * 256) | 3}, {}}};
  VmiTypeInfo vdiamond{rt.vptr(7), "2VD", 2, 2, {{&vb1, (0 << 8) | 2}, {&vb2, (8 << 8) | 2}}};
  VmiTypeInfo private_a{rt.vptr(7), "2PA", 0, 1, {{&a, (0 << 8) | 0}, {}}};
  VmiTypeInfo public_a{rt.vptr(7), "3PbA", 0, 1, {{&a, (16 << 8) | 2}, {}}};
  PointerTypeInfo p_a{rt.vptr(8), "P1A", 0, 0, &a, nullptr};
  PointerTypeInfo p_public_a{rt.vptr(8), "P3PbA", 0, 0, &public_a, nullptr};
  // Same type in two modules; a module-local type.
  char foo_name1[5] = "3Foo", foo_name2[5] = "3Foo";
  TypeInfo foo1{rt.vptr(5), foo_name1}, foo2{rt.vptr(5), foo_name2};
  // Separate arrays: the compiler could merge two equal literals into one.
  char local_name1[6] = "*3Bar", local_name2[6] = "*3Bar";
  TypeInfo local1{rt.vptr(5), local_name1}, local2{rt.vptr(5), local_name2};

  // Objects: a virtual diamond object with a vtable for each base subobject.
  std::int64_t vt_vb1[4] = {16, 0, 0, 0};  // A lies 16 bytes after the VB1 part
  std::int64_t vt_vb2[4] = {8, 0, 0, 0};   // and 8 bytes after the VB2 part
  std::uint64_t vd_object[4] = {addr(&vt_vb1[3]), addr(&vt_vb2[3]), 0, 0};
  std::uint64_t plain_object[4] = {};
};

World& world() {
  static World w;
  return w;
}

struct Case {
  const char* what;
  const void* caught;
  const void* thrown;
  const void* object;  // the thrown object
  bool matches;
  std::int64_t adjusted_offset;  // from the object, or -1: the pointer value, -2: null
};

}  // namespace

TEST(EhTypes, ResolvesTheNineVtablesAndDescribesTypes) {
  World& w = world();
  EXPECT_TRUE(vexa::eh::typeinfo_vtables_resolved());
  EXPECT_EQ(vexa::eh::ResolveTypeinfoVtables(), 9u);
  EXPECT_EQ(vexa::eh::TypeinfoKind(addr(&w.vdiamond)), vexa::eh::kKindVmiClass);
  EXPECT_EQ(vexa::eh::TypeinfoKind(addr(&w.p_fn)), vexa::eh::kKindPointer);
  TypeInfo stranger{addr(w.plain_object), "x"};
  EXPECT_EQ(vexa::eh::TypeinfoKind(addr(&stranger)), vexa::eh::kKindUnknown);
  char expected[96];
  std::snprintf(expected, sizeof expected, "2B1 (class (single base), typeinfo 0x%llx)",
                static_cast<unsigned long long>(addr(&w.b1)));
  EXPECT_EQ(vexa::eh::TypeinfoDescribe(addr(&w.b1)), expected);
  EXPECT_EQ(vexa::eh::TypeinfoDescribe(0), " (unknown kind, typeinfo 0x0)");
}

TEST(EhTypes, CatchRulesTable) {
  World& w = world();
  char* some_chars = reinterpret_cast<char*>(w.plain_object);
  std::uint64_t thrown_char_ptr = addr(some_chars);
  std::uint64_t thrown_public_a_ptr = addr(w.plain_object);
  std::uint64_t thrown_fn_ptr = 0x1234;
  std::uint64_t thrown_null = 0;
  const Case cases[] = {
      {"catch(...) takes a foreign exception", nullptr, nullptr, nullptr, true, 0},
      {"a typed clause never takes a foreign exception", &w.t_int, nullptr, nullptr, false, 0},
      {"exact fundamental", &w.t_int, &w.t_int, w.plain_object, true, 0},
      {"a non-virtual diamond base is ambiguous", &w.a, &w.diamond, w.plain_object, false, 0},
      {"a virtual diamond base is one subobject", &w.a, &w.vdiamond, w.vd_object, true, 16},
      {"a private base is refused", &w.a, &w.private_a, w.plain_object, false, 0},
      {"a public base at its offset", &w.a, &w.public_a, w.plain_object, true, 16},
      {"a single-base class", &w.a, &w.b1, w.plain_object, true, 0},
      {"const char* takes char*", &w.p_const_char, &w.p_char, &thrown_char_ptr, true, -1},
      {"char* refuses const char*", &w.p_char, &w.p_const_char, &thrown_char_ptr, false, 0},
      {"void* takes an object pointer", &w.p_void, &w.p_int, &thrown_char_ptr, true, -1},
      {"void* refuses a function pointer", &w.p_void, &w.p_fn, &thrown_fn_ptr, false, 0},
      {"nullptr is taken by a char* clause", &w.p_char, &w.t_nullptr, &thrown_null, true, -2},
      {"nullptr is taken by a class pointer clause", &w.p_a, &w.t_nullptr, &thrown_null, true, -2},
      {"derived pointer to base pointer", &w.p_a, &w.p_public_a, &thrown_public_a_ptr, true, 16 + 0x10000},
      {"same name in two modules", &w.foo1, &w.foo2, w.plain_object, true, 0},
      {"module-local names compare by address", &w.local1, &w.local2, w.plain_object, false, 0},
      {"an int clause refuses a class", &w.t_int, &w.a, w.plain_object, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t start = c.object ? addr(c.object) : 0;
    std::uint64_t adjusted = start;
    ASSERT_EQ(CatchMatches(addr(c.caught), addr(c.thrown), &adjusted), c.matches);
    if (!c.matches) {
      EXPECT_EQ(adjusted, start) << "a refusal leaves the pointer alone";
    } else if (c.adjusted_offset == -1) {
      EXPECT_EQ(adjusted, *static_cast<const std::uint64_t*>(c.object));
    } else if (c.adjusted_offset == -2) {
      EXPECT_EQ(adjusted, 0u);
    } else if (c.adjusted_offset >= 0x10000) {
      EXPECT_EQ(adjusted, *static_cast<const std::uint64_t*>(c.object) + (c.adjusted_offset - 0x10000));
    } else {
      EXPECT_EQ(adjusted, start + static_cast<std::uint64_t>(c.adjusted_offset));
    }
  }
}

TEST(EhTypes, MemberPointers) {
  World& w = world();
  char name1[6] = "M1Ai", name2[6] = "M1Ai";
  PointerTypeInfo int_of_a{w.rt.vptr(9), name1, 0, 0, &w.t_int, &w.a};
  PointerTypeInfo int_of_a_again{w.rt.vptr(9), name2, 0, 0, &w.t_int, &w.a};
  PointerTypeInfo int_of_b1{w.rt.vptr(9), "M2B1i", 0, 0, &w.t_int, &w.b1};
  PointerTypeInfo char_of_a{w.rt.vptr(9), "M1Ac", 0, 0, &w.t_char, &w.a};
  std::uint64_t object = 8;
  std::uint64_t adjusted = addr(&object);
  EXPECT_TRUE(CatchMatches(addr(&int_of_a), addr(&w.t_nullptr), &adjusted));
  EXPECT_NE(adjusted, addr(&object)) << "a thrown nullptr becomes the null member pointer";
  EXPECT_EQ(*reinterpret_cast<const std::int64_t*>(adjusted), -1) << "the null data member pointer";
  EXPECT_TRUE(CatchMatches(addr(&int_of_a), addr(&int_of_a_again), nullptr));
  EXPECT_FALSE(CatchMatches(addr(&int_of_a), addr(&int_of_b1), nullptr)) << "another class";
  EXPECT_FALSE(CatchMatches(addr(&int_of_a), addr(&char_of_a), nullptr)) << "another member type";
  EXPECT_FALSE(CatchMatches(addr(&int_of_a), addr(&w.p_int), nullptr));
}

TEST(EhTypes, MultiLevelPointersNeedConstOnTheWay) {
  World& w = world();
  // char** thrown; "const char* const*" takes it, "const char**" does not.
  PointerTypeInfo pp_char{w.rt.vptr(8), "PPc", 0, 0, &w.p_char, nullptr};
  PointerTypeInfo pp_const_char_const{w.rt.vptr(8), "PKPKc", 1, 0, &w.p_const_char, nullptr};
  PointerTypeInfo pp_const_char{w.rt.vptr(8), "PPKc", 0, 0, &w.p_const_char, nullptr};
  std::uint64_t value = 0x5000;
  std::uint64_t adjusted = addr(&value);
  EXPECT_TRUE(CatchMatches(addr(&pp_const_char_const), addr(&pp_char), &adjusted));
  EXPECT_EQ(adjusted, 0x5000u);
  adjusted = addr(&value);
  EXPECT_FALSE(CatchMatches(addr(&pp_const_char), addr(&pp_char), &adjusted));
}
