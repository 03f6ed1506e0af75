// Mevane.exe is built without exceptions (-fno-exceptions -fno-rtti): every
// failure it expects comes back as a value. What is left are the C++
// library's own throws, which the standard headers make through out-of-line
// helpers even in such a build, and a failed allocation, which operator new
// would report by throwing std::bad_alloc. Nothing in the program catches
// either, so each would end it as an uncaught exception, through the
// terminate handler's std::abort; the definitions below end it at once,
// with that same std::abort.
//
// Each replaces the library's own definition, which would bring in what
// this program never runs: the helpers build their exceptions from
// std::string and pull in the narrow string, the exception classes, the
// exception runtime and its unwinder, several times the launcher's own
// code. Only the C runtime's abort, malloc and free are needed instead.

#include <bits/functexcept.h>  // the helpers, declared as the headers call them

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// For what cannot happen in this program: it ends here, at once.
[[noreturn]] void EndProgram() { std::abort(); }

// The C runtime's heap, never handing null to the caller, who writes
// through the pointer: no new handler is ever installed, so running out of
// memory ends the program as the uncaught std::bad_alloc would.
void* Allocate(std::size_t size) {
  // malloc(0) may give null, where operator new must give a pointer.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  EndProgram();
}

}  // namespace

// The library's throw helpers: every one that it defines together in one
// object, so that this object is never linked, and the one that
// std::function calls. Were one left out and called, that object would be
// linked again, and with it all the above: the executable's size shows it.
namespace std {
void __throw_bad_exception() { EndProgram(); }
void __throw_bad_alloc() { EndProgram(); }
void __throw_bad_array_new_length() { EndProgram(); }
void __throw_bad_cast() { EndProgram(); }
void __throw_bad_typeid() { EndProgram(); }
void __throw_logic_error(const char*) { EndProgram(); }
void __throw_domain_error(const char*) { EndProgram(); }
void __throw_invalid_argument(const char*) { EndProgram(); }
void __throw_length_error(const char*) { EndProgram(); }
void __throw_out_of_range(const char*) { EndProgram(); }
void __throw_out_of_range_fmt(const char*, ...) { EndProgram(); }
void __throw_runtime_error(const char*) { EndProgram(); }
void __throw_range_error(const char*) { EndProgram(); }
void __throw_overflow_error(const char*) { EndProgram(); }
void __throw_underflow_error(const char*) { EndProgram(); }
void __throw_bad_function_call() { EndProgram(); }
}  // namespace std

// Should a part of the library that throws by itself ever be linked, its
// uncaught exception comes here. The library's own handler would print the
// exception's demangled type to a standard error that a GUI program does
// not have, and bring in the demangler and printf to do it.
namespace __gnu_cxx {
void __verbose_terminate_handler() { EndProgram(); }
}  // namespace __gnu_cxx

// From gcc 13 on, the headers leave one member of std::wstring, replace's
// slow path for text that overlaps, to the copy compiled into the library:
// linking that copy brings in the exception runtime it was compiled with,
// through the other members beside it. Instantiated here from the headers
// instead, it is compiled as the rest of this program is.
#if _GLIBCXX_RELEASE >= 13
template void std::wstring::_M_replace_cold(wchar_t*, std::wstring::size_type, const wchar_t*,
                                            const std::wstring::size_type,
                                            const std::wstring::size_type);
#endif

// The library's operator new throws; these take the C runtime's heap
// through Allocate instead, and delete, sized or not, gives it back. These
// are the forms the program uses; the aligned and nothrow ones it does not.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
