// Read first by every C++ unit of the ThreadSanitizer build (CMakeLists.txt): the system's libprotobuf is
// built without ThreadSanitizer, and its map fields' layout depends on it (map_field.h gives MapFieldBase
// two counters of its own under __SANITIZE_THREAD__), so that header is read here as the library was
// built. Everything else, the standard library's own configuration included, still sees the sanitizer.
#pragma once

#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
