// Export control for libzelvoHost, the host runtime services.
//
// The library is built with hidden visibility; only what carries ZELVO_HOST_API is part of
// its dynamic interface. A module that compiles a private, hidden copy of a host source
// (the client library's copy of CSimpleSerialization) defines ZELVO_HOST_API empty.
#pragma once

#ifndef ZELVO_HOST_API
#define ZELVO_HOST_API __attribute__((visibility("default")))
#endif
