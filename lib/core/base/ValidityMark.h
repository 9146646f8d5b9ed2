#pragma once
// Support for the validity marks that the library's objects carry.

// Operations that test an object's validity mark may run on an object whose
// destructor has already run (a late thread, a guard over a dead section, a
// second delete): the mark is what refuses them. The sanitizer's dynamic-type
// check, which a destructor invalidates, is therefore off in exactly those
// operations; every other check stays on.
#if defined(__GNUC__) || defined(__clang__)
#define ZV_MARK_GUARDED __attribute__((no_sanitize("vptr")))
#else
#define ZV_MARK_GUARDED
#endif
