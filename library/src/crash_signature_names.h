#pragma once

#include <string>
#include <string_view>

// The part of a frame name's normalisation that is about the syntax of demangled names
// rather than about any one name, so it is code, not rules: argument lists and trailing
// qualifiers dropped, template arguments collapsed to <T>, lambdas and unnamed types made
// nameless, return types of function templates and ABI tags dropped. Linear in the name's
// length; never fails on text that is no demangled name, it only keeps more of it.
namespace talvenor::signature_names {

// "void ns::Box<int>::put<2>(int const&) const [clone .cold]" gives "ns::Box<T>::put<T>",
// "main::{lambda(int)#2}::operator()(int) const" and "main::<lambda>::operator()" both
// give "main::{lambda}::operator()", "(anonymous namespace)::f(int)" gives
// "(anonymous namespace)::f", "operator<< <char>(std::ostream&, char)" gives
// "operator<< <T>".
std::string structural(std::string_view name);

}  // namespace talvenor::signature_names
