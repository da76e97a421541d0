#pragma once
// Guest catch-clause matching: compares the guest's own type_info objects in
// guest memory by the Itanium C++ ABI's catch rules. The kind of a type_info
// is told by its vtable, so the guest runtime's nine type_info vtables are
// looked up first.

#include <cstdint>
#include <string>

namespace vexa::eh {

enum TypeinfoKindNumber : int {
  kKindUnknown = 0,
  kKindFundamental = 1,
  kKindArray = 2,
  kKindFunction = 3,
  kKindEnum = 4,
  kKindClass = 5,
  kKindSiClass = 6,
  kKindVmiClass = 7,
  kKindPointer = 8,
  kKindPointerToMember = 9,
};

// Looks the vtables up by symbol (loader first, then the lifted modules'
// exports); the number found, 0 to 9. Run once the guest's C++ runtime is
// registered and before the first exception is matched.
std::size_t ResolveTypeinfoVtables();
// Whether ResolveTypeinfoVtables has run, and the class vtable it found.
bool typeinfo_vtables_resolved();
std::uint64_t class_typeinfo_vtable();

int TypeinfoKind(std::uint64_t type_info);
// "name (kind, typeinfo 0x...)", at most 160 bytes.
std::string TypeinfoDescribe(std::uint64_t type_info);

// Whether a clause for `caught` takes an exception of type `thrown`. The
// adjusted pointer enters as the thrown object's address and leaves as what
// the handler receives; written only on a match; may be null.
bool CatchMatches(std::uint64_t caught, std::uint64_t thrown, std::uint64_t* adjusted);

}  // namespace vexa::eh
