// Export control for libzelvoIpc.
//
// The library is built with hidden visibility; only what carries ZELVO_IPC_API is part of
// its dynamic interface. The same macro is used when a host compiles against the headers,
// where it is harmless.
#pragma once

#define ZELVO_IPC_API __attribute__((visibility("default")))
