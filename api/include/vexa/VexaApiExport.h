// Symbol visibility of libvexaapi: only what is marked VEXA_API is exported;
// everything else, the library's own build of the foundation code included,
// stays inside the shared object.
#pragma once

#if defined(VEXA_API_BUILDING)
#define VEXA_API __attribute__((visibility("default")))
#else
#define VEXA_API
#endif
