// The text of a caught exception, for crash reports and "panic" errors: the
// what() of a std::exception, a thrown string or C string as it is, and
// "unknown exception" for anything else.
#pragma once

#include <exception>
#include <string>

namespace kelto::core {

// Empty for a null exception pointer or a null C string.
std::string ExceptionText(std::exception_ptr e);

}  // namespace kelto::core
