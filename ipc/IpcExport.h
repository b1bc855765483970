// Export control for libzelvoIpc.
//
// The library is built with hidden visibility; only what carries ZELVO_IPC_API is part of
// its dynamic interface. A host compiling against the headers sees the same attribute,
// where it is harmless.
#pragma once

#define ZELVO_IPC_API __attribute__((visibility("default")))
