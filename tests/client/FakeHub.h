// A stand-in for the hub in client tests: a Unix-domain socket server on its own thread that
// speaks the framing, answers HELLO with WELCOME (unless told not to), records every frame
// and every byte each connection sent, and sends frames on request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::testing {

struct stFrame {
    uint8_t nKind = 0;
    std::string strReserved;  // the three reserved header bytes
    std::string strPayload;
};

class CFakeHub {
  public:
    enum class Welcome { kSend, kWithhold, kPacketFirst, kCloseInstead };

    // Listens on dir/file (a fresh temporary directory when dir is empty).
    explicit CFakeHub(const std::string& file = "hub.sock", const std::string& dir = "");
    ~CFakeHub();
    CFakeHub(const CFakeHub&) = delete;
    CFakeHub& operator=(const CFakeHub&) = delete;

    const std::string& Path() const { return m_strPath; }
    const std::string& Dir() const { return m_strDir; }
    // How later connections are answered after their HELLO.
    void SetWelcome(Welcome mode);
    // Later connections are sent one REFUSED frame with this payload as soon as they are
    // accepted and shut down at once, before anything is read (as the hub refuses a user).
    void RefuseAtAccept(const std::string& payload);

    // Waits until at least n connections have been accepted.
    bool WaitConnections(size_t n, int timeoutMs);
    // Waits until connection conn has sent at least n frames; copies them to *out.
    bool WaitFrames(size_t conn, size_t n, int timeoutMs, std::vector<stFrame>* out = nullptr);
    // Waits until connection conn has been closed by the client.
    bool WaitClosed(size_t conn, int timeoutMs);
    std::vector<stFrame> Frames(size_t conn);
    // Every byte connection conn sent, in order.
    std::string Bytes(size_t conn);

    // Writes bytes as they are / one PACKET frame to connection conn. False when it cannot.
    bool SendRaw(size_t conn, const std::string& bytes);
    bool SendPacket(size_t conn, const std::string& payload);
    // Closes the hub's end of connection conn.
    void CloseConnection(size_t conn);

  private:
    struct stConn {
        int nFd = -1;
        bool bOpen = true;
        bool bHelloSeen = false;
        std::string strInput;  // bytes not yet framed
        std::string strAll;    // every byte received
        std::vector<stFrame> vecFrames;
    };
    void Run();
    void OnReadable(size_t index);
    bool WriteAll(int fd, const std::string& bytes);

    std::string m_strDir;
    bool m_bOwnDir = false;
    std::string m_strPath;
    int m_nListenFd = -1;
    int m_nWakeFd = -1;
    std::thread m_thread;

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_cond;
    bool m_bStop = false;
    Welcome m_eWelcome = Welcome::kSend;
    bool m_bRefuse = false;
    std::string m_strRefusal;
    std::vector<std::unique_ptr<stConn>> m_vecConns;
    std::mutex m_mutexWrite;  // whole writes to a connection
};

}  // namespace zelvo::testing
