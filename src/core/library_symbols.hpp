// Binding the functions of a library loaded at run time (dlopen), so a
// feature that only some runs use does not load its libraries at start.
#pragma once

#include <dlfcn.h>

namespace qb {

// Binds function pointers to the symbols of one loaded library and keeps the
// name of the first symbol that was not there.
class LibrarySymbols {
 public:
  explicit LibrarySymbols(void* library) : library_(library) {}

  template <class Fn>
  void bind(Fn*& fn, const char* symbol) {
    fn = reinterpret_cast<Fn*>(::dlsym(library_, symbol));
    if (!fn && !missing_) missing_ = symbol;
  }

  // The first symbol not found, or null when every one was.
  const char* missing() const { return missing_; }

 private:
  void* library_;
  const char* missing_ = nullptr;
};

}  // namespace qb
