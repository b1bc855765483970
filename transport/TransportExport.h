// Export control for libzelvoTransport.
//
// The library is built with hidden visibility; only what carries ZELVO_TRANSPORT_API is part
// of its dynamic interface: what the broker and the reference host call.
#pragma once

#define ZELVO_TRANSPORT_API __attribute__((visibility("default")))
