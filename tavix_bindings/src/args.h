#pragma once
// Argument extraction for methods taking (args, kwargs): arity and keyword errors
// in the interpreter's own words, and type errors that name the parameter.

#include "py.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace tavix::args {

// Binds positional and keyword arguments to the named parameters. The first
// `required` parameters must be present; absent optional ones stay nullptr.
// Returns false with a TypeError set.
bool bind(const char* function, PyObject* args, PyObject* kwargs,
          std::initializer_list<const char*> names, std::size_t required, PyObject** out);

// Each returns std::nullopt with a TypeError/OverflowError set.
std::optional<std::string> str(const char* function, const char* param, PyObject* value);
bool require_bytes(const char* function, const char* param, PyObject* value);
std::optional<bool> boolean(const char* function, const char* param, PyObject* value);
// None gives an empty list; otherwise any sequence of str. A bare str is refused with a
// TypeError that says why (it is not taken as a list of one-character texts).
std::optional<std::vector<std::string>> str_list(const char* function, const char* param,
                                                 PyObject* value);
// An int in 0..65535. Out of range: OverflowError "out of range integral type
// conversion attempted" (or the interpreter's text beyond a C long).
std::optional<std::uint16_t> port(const char* function, const char* param, PyObject* value);

// "argument 'param': ..." TypeError naming the parameter and what was given.
void type_error(const char* function, const char* param, const char* expected, PyObject* got);

}  // namespace tavix::args
