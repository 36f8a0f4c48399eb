#include "talvenor/symbolication/rust_legacy_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvenor::symbolication {
namespace {

TEST(RustLegacyNamesTest, DecodesRustPathsAndDropsTheHash) {
  const struct {
    const char* mangled;
    const char* demangled;
  } cases[] = {
      {"_ZN4core3ptr46drop_in_place$LT$alloc..vec..Vec$LT$u8$GT$$GT$17h0123456789abcdefE",
       "core::ptr::drop_in_place<alloc::vec::Vec<u8>>"},
      {"_ZN10rust_names4main28_$u7b$$u7b$closure$u7d$$u7d$17h3f2c0d9e8b7a6541E",
       "rust_names::main::{{closure}}"},
      {"_ZN63_$LT$impl$u20$core..fmt..Debug$u20$for$u20$$RF$$u5b$u8$u5d$$GT$"
       "3fmt17h0123456789ABCDEFE",
       "<impl core::fmt::Debug for &[u8]>::fmt"},
      {"_ZN54_$LT$$BP$const$u20$T$u20$as$u20$core..fmt..Pointer$GT$3fmt17h0123456789abcdefE",
       "<*const T as core::fmt::Pointer>::fmt"},
      {"_ZN4demo26_$LP$$RP$$C$$SP$$u27$$u7e$17h0123456789abcdefE", "demo::(),@'~"},
      {"_ZN8caf$ue9$1x17h0123456789abcdefE", "caf\xC3\xA9::x"},
      {"_ZN3foo17h0123456789abcdefE", "foo"},
      // Optimisation's suffixes: LLVM's own is dropped, others are shown as the C++
      // demangler shows them.
      {"_ZN3std2rt10lang_start17h0123456789abcdefE.llvm.1234567", "std::rt::lang_start"},
      {"_ZN5alloc7raw_vec11finish_grow17h0123456789abcdefE.cold",
       "alloc::raw_vec::finish_grow (.cold)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mangled);
    EXPECT_EQ(demangleRustLegacy(c.mangled), std::optional<std::string>(c.demangled));
  }
}

// Everything else is left to the C++ demangler.
TEST(RustLegacyNamesTest, LeavesOtherNamesAlone) {
  for (const char* mangled : {
           "_ZN4demo5twiceEi",                           // C++: parameters after the name
           "_ZN3fooIiE3barEv",                           // C++: template arguments
           "_ZN4demo3fooE",                              // no hash
           "_ZN17h0123456789abcdefE",                    // nothing but the hash
           "_ZN4demo3foo17h0123456789abcdegE",           // not hex
           "_ZN4demo3foo16h0123456789abcdeE",            // 15 digits
           "_ZN4demo4$XX$17h0123456789abcdefE",          // an escape rustc does not write
           "_ZN4demo5a$u0$17h0123456789abcdefE",         // a control character
           "_ZN4demo5a$u7b17h0123456789abcdefE",         // an escape without its end
           "_ZN4demo6caf\xC3\xA9x17h0123456789abcdefE",  // bytes outside ASCII
           "_ZN4demo3foo17h0123456789abcdefEv",          // something after the name
           "_ZN4demo3fo",                                // cut short
           "_ZN04demo3foo17h0123456789abcdefE",          // a length with a leading zero
           "_ZN99999999999999999999999demo17h0123456789abcdefE",
           "_RNvCs6GmmlP4bgsG_1r4main",  // Rust's v0 scheme, which LLVM's demangler reads
           "main",
           "",
       }) {
    SCOPED_TRACE(mangled);
    EXPECT_EQ(demangleRustLegacy(mangled), std::nullopt);
  }
}

}  // namespace
}  // namespace talvenor::symbolication
