// A loopback echo service on a thread of its own: every accepted connection gets back what it
// sends and is closed once its peer ends. The far end of the session benchmarks, the same for
// every path. Owns its thread, its listening socket and every connection it accepted.
#pragma once

#include <thread>

class EchoService {
public:
    EchoService();
    ~EchoService();
    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    int port() const { return m_port; }

private:
    void serve();

    int m_listen = -1;
    int m_port = 0;
    int m_stop = -1; // an eventfd that ends the thread
    std::thread m_thread;
};
