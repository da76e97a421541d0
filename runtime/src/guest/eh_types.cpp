// Guest type_info matching for catch clauses.
#include "guest/eh_types.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "config/log.h"
#include "guest/module_registry.h"
#include "loader/module.h"

namespace vexa::eh {
namespace {

constexpr const char* kVtableSymbols[10] = {
    nullptr,
    "_ZTVN10__cxxabiv123__fundamental_type_infoE",
    "_ZTVN10__cxxabiv117__array_type_infoE",
    "_ZTVN10__cxxabiv120__function_type_infoE",
    "_ZTVN10__cxxabiv116__enum_type_infoE",
    "_ZTVN10__cxxabiv117__class_type_infoE",
    "_ZTVN10__cxxabiv120__si_class_type_infoE",
    "_ZTVN10__cxxabiv121__vmi_class_type_infoE",
    "_ZTVN10__cxxabiv119__pointer_type_infoE",
    "_ZTVN10__cxxabiv129__pointer_to_member_type_infoE",
};
constexpr const char* kKindText[10] = {
    "unknown kind", "fundamental", "array", "function", "enum", "class",
    "class (single base)", "class (multiple bases)", "pointer", "pointer to member",
};
// The order in which a vtable pointer is compared: the common kinds first.
constexpr int kProbeOrder[9] = {kKindClass, kKindSiClass, kKindVmiClass, kKindPointer, kKindFundamental,
                                kKindEnum, kKindPointerToMember, kKindArray, kKindFunction};

std::array<std::atomic<std::uint64_t>, 10> g_vtables{};
std::atomic<bool> g_resolved{false};

constexpr std::uint64_t kNameUniqueBit = 1ull << 63;
constexpr std::uint32_t kQualifierMask = 0x7;      // const, volatile, restrict
constexpr std::uint32_t kFunctionFlagMask = 0x60;  // noexcept, transaction-safe function pointers
constexpr std::uint32_t kConst = 0x1;

constexpr int kAccessPublic = 1;
constexpr int kAccessNotPublic = 2;
constexpr std::size_t kMaxVisited = 4096;
constexpr std::size_t kMaxOpen = 256;
constexpr std::uint32_t kMaxBases = 4096;

std::uint64_t load64(std::uint64_t address) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
  return v;
}
std::uint32_t load32(std::uint64_t address) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), 4);
  return v;
}

const char* name_of(std::uint64_t t) {
  if (!t) return nullptr;
  return reinterpret_cast<const char*>(load64(t + 8) & ~kNameUniqueBit);
}

// Names are equal as the same pointer, or as equal strings when neither is
// marked as local to its module by a leading '*'.
bool same_type(std::uint64_t a, std::uint64_t b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const char* na = name_of(a);
  const char* nb = name_of(b);
  if (na == nb) return true;
  if (!na || !nb || na[0] == '*' || nb[0] == '*') return false;
  return std::strcmp(na, nb) == 0;
}

bool is_class(int kind) { return kind >= kKindClass && kind <= kKindVmiClass; }
std::uint32_t flags_of(std::uint64_t t) { return load32(t + 16); }
std::uint64_t pointee_of(std::uint64_t t) { return load64(t + 24); }

bool qualifiers_fit(std::uint32_t caught_flags, std::uint32_t thrown_flags) {
  if ((thrown_flags & kQualifierMask) & ~(caught_flags & kQualifierMask)) return false;
  if ((caught_flags & kFunctionFlagMask) & ~(thrown_flags & kFunctionFlagMask)) return false;
  return true;
}

struct BaseSearch {
  std::uint64_t target = 0;
  std::size_t visited = 0;
  std::size_t open = 0;
  int hits = 0;
  bool has_object = false;
  std::uint64_t object = 0;
  std::uint64_t mark = 0;
  int access = 0;
  bool stop = false;

  void hit(bool with_object, std::uint64_t o, std::uint64_t vmark, int acc) {
    if (hits == 0) {
      hits = 1;
      has_object = with_object;
      object = o;
      mark = vmark;
      access = acc;
      return;
    }
    if (has_object != with_object || object != o || mark != vmark) {
      hits = 2;  // a second subobject: ambiguous
      stop = true;
      return;
    }
    if (access != kAccessPublic) access = acc;
  }

  void visit(std::uint64_t s, bool with_object, std::uint64_t o, std::uint64_t vmark, int acc) {
    if (stop || !s || visited >= kMaxVisited || open >= kMaxOpen) return;
    ++visited;
    if (same_type(s, target)) {
      hit(with_object, o, vmark, acc);
      return;
    }
    const int kind = TypeinfoKind(s);
    ++open;
    if (kind == kKindSiClass) {
      visit(load64(s + 16), with_object, o, vmark, acc);
    } else if (kind == kKindVmiClass) {
      const std::uint32_t count = load32(s + 20);
      if (count <= kMaxBases) {
        for (std::uint32_t i = 0; i < count && !stop; ++i) {
          const std::uint64_t row = s + 24 + 16ull * i;
          const std::uint64_t base = load64(row);
          const std::int64_t word = static_cast<std::int64_t>(load64(row + 8));
          const std::int64_t offset = word >> 8;
          const bool is_virtual = word & 1;
          const int base_access = (word & 2) ? acc : kAccessNotPublic;
          std::uint64_t base_object = 0;
          std::uint64_t base_mark = vmark;
          bool base_has_object = with_object;
          if (is_virtual) {
            if (with_object) {
              const std::uint64_t vtable = load64(o);
              base_object = o + static_cast<std::uint64_t>(load64(vtable + static_cast<std::uint64_t>(offset)));
            } else {
              base_mark = load64(base + 8) & ~kNameUniqueBit;
            }
          } else if (with_object) {
            base_object = o + static_cast<std::uint64_t>(offset);
          }
          visit(base, base_has_object, base_object, base_mark, base_access);
        }
      }
    }
    --open;
  }
};

// Finds `base` inside `derived`: true with exactly one public subobject.
bool find_public_base(std::uint64_t derived, std::uint64_t base, bool with_object, std::uint64_t object,
                      std::uint64_t* subobject) {
  BaseSearch search;
  search.target = base;
  search.visit(derived, with_object, object, 0, kAccessPublic);
  if (search.hits != 1 || search.access != kAccessPublic) return false;
  *subobject = search.has_object ? search.object : 0;
  return true;
}

bool is_nullptr_type(std::uint64_t t) {
  if (TypeinfoKind(t) != kKindFundamental) return false;
  const char* n = name_of(t);
  return n && std::strcmp(n, "Dn") == 0;
}

bool member_pointer_rule(std::uint64_t p, std::uint64_t q) {
  if (TypeinfoKind(q) != kKindPointerToMember) return false;
  if ((flags_of(q) & kQualifierMask) & ~(flags_of(p) & kQualifierMask)) return false;
  const std::uint64_t pp = pointee_of(p), qp = pointee_of(q);
  if (!pp || !qp || !same_type(pp, qp)) return false;
  return same_type(load64(p + 32), load64(q + 32));
}

bool multi_level_rule(std::uint64_t p, std::uint64_t q) {
  while (TypeinfoKind(q) == kKindPointer) {
    if (TypeinfoKind(p) != kKindPointer) return false;
    const std::uint32_t pf = flags_of(p);
    if ((flags_of(q) & kQualifierMask) & ~(pf & kQualifierMask)) return false;
    p = pointee_of(p);
    q = pointee_of(q);
    if (same_type(p, q)) return true;
    if (!(pf & kConst)) return false;
    const int pk = TypeinfoKind(p);
    if (pk == kKindPointerToMember) return member_pointer_rule(p, q);
    if (pk != kKindPointer) return false;
  }
  return false;
}

// The null member pointer a thrown nullptr becomes for a member-pointer clause.
const std::int64_t g_null_member_pointer[2] = {-1, 0};

bool match_pointer(std::uint64_t c, std::uint64_t t, std::uint64_t* adjusted) {
  if (is_nullptr_type(t)) {
    if (adjusted) *adjusted = 0;
    return true;
  }
  const std::uint64_t value = adjusted && *adjusted ? load64(*adjusted) : 0;
  if (same_type(c, t)) {
    if (adjusted) *adjusted = value;
    return true;
  }
  if (TypeinfoKind(t) != kKindPointer) return false;
  const std::uint32_t cf = flags_of(c);
  if (!qualifiers_fit(cf, flags_of(t))) return false;
  const std::uint64_t cp = pointee_of(c), tp = pointee_of(t);
  if (same_type(cp, tp)) {
    if (adjusted) *adjusted = value;
    return true;
  }
  const char* cname = name_of(cp);
  if (cname && std::strcmp(cname, "v") == 0) {
    if (TypeinfoKind(tp) == kKindFunction) return false;
    if (adjusted) *adjusted = value;
    return true;
  }
  const int ck = TypeinfoKind(cp), tk = TypeinfoKind(tp);
  if (is_class(ck) && is_class(tk)) {
    std::uint64_t sub = 0;
    if (!find_public_base(tp, cp, value != 0, value, &sub)) return false;
    if (adjusted) *adjusted = value ? sub : 0;
    return true;
  }
  if (ck == kKindPointer && (cf & kConst)) {
    if (!multi_level_rule(cp, tp)) return false;
    if (adjusted) *adjusted = value;
    return true;
  }
  if (ck == kKindPointerToMember && (cf & kConst)) {
    if (!member_pointer_rule(cp, tp)) return false;
    if (adjusted) *adjusted = value;
    return true;
  }
  return false;
}

bool match_member_pointer(std::uint64_t c, std::uint64_t t, std::uint64_t* adjusted) {
  if (is_nullptr_type(t)) {
    if (adjusted) *adjusted = reinterpret_cast<std::uint64_t>(&g_null_member_pointer);
    return true;
  }
  if (same_type(c, t)) return true;
  if (TypeinfoKind(t) != kKindPointerToMember) return false;
  if (!qualifiers_fit(flags_of(c), flags_of(t))) return false;
  const std::uint64_t cp = pointee_of(c), tp = pointee_of(t);
  if (!cp || !tp || !same_type(cp, tp)) return false;
  return same_type(load64(c + 32), load64(t + 32));
}

}  // namespace

std::size_t ResolveTypeinfoVtables() {
  std::size_t found = 0;
  for (int kind = 1; kind <= 9; ++kind) {
    const char* symbol = kVtableSymbols[kind];
    std::uint64_t address = loader::find_symbol(symbol);
    if (!address) address = core::find_export(symbol, nullptr);
    if (!address) {
      log::message(log::kDebug, "eh", "typeinfo vtable symbol %s not found: that kind of typeinfo will not be recognised",
                   symbol);
    } else {
      ++found;
    }
    g_vtables[kind].store(address, std::memory_order_release);
  }
  g_resolved.store(true, std::memory_order_release);
  log::message(log::kInfo, "eh", "typeinfo vtables: %zu of 9 symbols found (class %s)", found,
               g_vtables[kKindClass].load() ? "yes" : "NO: derived-to-base catches cannot work");
  return found;
}

bool typeinfo_vtables_resolved() { return g_resolved.load(std::memory_order_acquire); }
std::uint64_t class_typeinfo_vtable() { return g_vtables[kKindClass].load(std::memory_order_acquire); }

int TypeinfoKind(std::uint64_t type_info) {
  if (!type_info) return kKindUnknown;
  const std::uint64_t vptr = load64(type_info);
  if (!vptr) return kKindUnknown;
  for (int kind : kProbeOrder) {
    const std::uint64_t vtable = g_vtables[kind].load(std::memory_order_relaxed);
    if (vtable && vtable + 16 == vptr) return kind;
  }
  return kKindUnknown;
}

std::string TypeinfoDescribe(std::uint64_t type_info) {
  const char* name = type_info ? name_of(type_info) : nullptr;
  char text[160];
  std::snprintf(text, sizeof text, "%s (%s, typeinfo 0x%llx)", name ? name : "", kKindText[TypeinfoKind(type_info)],
                static_cast<unsigned long long>(type_info));
  return text;
}

bool CatchMatches(std::uint64_t caught, std::uint64_t thrown, std::uint64_t* adjusted) {
  if (!caught) return true;
  if (!thrown) return false;
  const int kind = TypeinfoKind(caught);
  switch (kind) {
    case kKindArray:
    case kKindFunction:
      return false;
    case kKindClass:
    case kKindSiClass:
    case kKindVmiClass: {
      if (same_type(caught, thrown)) return true;
      if (!is_class(TypeinfoKind(thrown))) return false;
      const bool with_object = adjusted && *adjusted;
      std::uint64_t sub = 0;
      if (!find_public_base(thrown, caught, with_object, with_object ? *adjusted : 0, &sub)) return false;
      if (adjusted) *adjusted = sub;
      return true;
    }
    case kKindPointer:
      return match_pointer(caught, thrown, adjusted);
    case kKindPointerToMember:
      return match_member_pointer(caught, thrown, adjusted);
    default:
      return same_type(caught, thrown);
  }
}

}  // namespace vexa::eh
