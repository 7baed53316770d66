// The few symbols C++ code needs from a runtime that has no heap, no
// exceptions and never exits.
#include <stddef.h>

#include "board/core/port.h"

extern "C" {

// Static destructors would run at exit, which never comes: nothing is
// registered.
void* __dso_handle = nullptr;
int __aeabi_atexit(void*, void (*)(void*), void*) { return 0; }

void __cxa_pure_virtual() { port::halt("pure virtual call"); }

}  // extern "C"

// Referenced by the deleting destructors of classes with virtual
// destructors; nothing is ever allocated, so nothing may be deleted.
void operator delete(void*) noexcept { port::halt("delete without a heap"); }
void operator delete(void*, size_t) noexcept { port::halt("delete without a heap"); }
