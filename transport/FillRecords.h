// Which connection each writing thread is copying a frame into, outside the connection's
// mutex (transport/ServerWrite.cpp). With one record per thread the end of a copy is a plain
// store: a shared count would need a locked instruction, which waits until the whole copy
// has left the processor's store buffer.
//
// A thread takes one of kFillRecords records the first time it fills and gives it back when
// it ends. A thread that finds none free counts its fills on the connection instead
// (stConn::nFilling). Thread-safe; lock-free.
#pragma once

namespace ipcserver {

constexpr int kFillRecords = 64;

// Records that this thread is filling conn; call with conn's mutex held, so that whoever
// takes the mutex next sees the record. false: the thread has no record and must count
// the fill on the connection.
bool BeginFill(const void* conn);
// Ends this thread's fill (after BeginFill answered true): a release store, so that a
// thread that sees the record cleared also sees the bytes copied.
void EndFill();
// Whether some thread's record names conn (acquire loads).
bool AnyThreadFills(const void* conn);

}  // namespace ipcserver
