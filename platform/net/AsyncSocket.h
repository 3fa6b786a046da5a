// A non-blocking TCP socket whose readiness arrives as virtual notifications on the event-loop
// thread. Owns its descriptor and its place in the shared epoll set (ReadinessSet); the
// subclass decides what the events mean.
//
// Notification contract (every one carries an errno-style code, 0 = success):
// - OnReceive: bytes are waiting. Announced once; the next announcement comes only after the
//   handler called Receive() (or resumeRead()), so a handler that leaves the bytes in the
//   socket is not called again until it asks. pauseRead() stops announcements altogether.
// - OnClose: the peer's end of stream was reached and no unread byte is left in the socket
//   (code 0), or the connection broke (code = the error). Delivered once per connection.
// - OnSend: the socket can take data again. Announced only after a Send() that would block.
// - OnConnect: an outgoing Connect() completed (0) or failed on every address (the error).
// - OnAccept: a listening socket has a connection waiting. Announced once per Accept().
//   When Accept() fails because descriptors (or kernel memory) ran out, the client whose turn
//   it was is refused (accepted and closed through a reserve descriptor) and the listener
//   rests kAcceptRestMs before it announces the next one: a shortage never turns into a loop
//   of announcements, nor announces the same client twice.
// - OnOutOfBandData: urgent data arrived; it has already been discarded.
// A handler may delete the socket (and its owner) inside any notification; the socket touches
// nothing of itself after a notification returns in that case.
//
// Errors are errno values; "would block" and "in progress" (isWouldBlock) mean the operation
// completes later. Writes never raise SIGPIPE.
#pragma once

#include "platform/net/ReadinessSet.h"
#include "platform/net/SocketAddress.h"

#include <QByteArray>
#include <QList>

#include <memory>

class QObject;
class RelayPipe;

class AsyncSocket {
public:
    enum ShutdownHow { Receives = 0, Sends = 1, Both = 2 };

    AsyncSocket();
    virtual ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    static bool isWouldBlock(int error);

    // Outgoing connection. Tries each address in turn until one connects. Returns true when
    // connected at once; false with lastError() "would block" (OnConnect follows) or the error
    // of the last address tried (nothing follows).
    bool Connect(const QList<SocketAddress>& addresses);
    bool Connect(const SocketAddress& address) { return Connect(QList<SocketAddress>{address}); }
    // While a connect is pending: addresses not tried yet, and the one being tried.
    qsizetype connectAddressesLeft() const;
    SocketAddress connectingAddress() const;
    // Gives up the pending connect to the current address, as if it had failed with ETIMEDOUT,
    // and goes on with the next (OnConnect follows as for any attempt). False, changing
    // nothing, when no connect is pending or no address is left: a silent host must not keep
    // the ones after it from being tried.
    bool skipConnectAddress();

    // Listening side, in the order a caller needs: Open(family), options, Bind, Listen.
    bool Open(int family);
    bool SetReuseAddress();
    // IPv6 sockets only: false makes a wildcard bind take IPv4 peers too (seen as ::ffff:a.b.c.d),
    // whatever the system's default is.
    bool SetV6Only(bool on);
    bool Bind(const SocketAddress& address);
    bool Listen(int backlog);
    // Takes the oldest waiting connection into `into` (which must not be open). Returns false
    // with lastError() "would block" when nobody is waiting. Re-arms OnAccept (after the rest
    // above when descriptors ran out).
    bool Accept(AsyncSocket& into);
    static constexpr int kAcceptRestMs = 100;
    // Descriptors or kernel memory ran out (EMFILE, ENFILE, ENOBUFS, ENOMEM).
    static bool isShortage(int error);

    // Reads up to `length` bytes: > 0 bytes read, 0 end of stream (or length 0), -1 error.
    // A caller that sees the end of stream or an error here gets no OnClose for it later.
    // Receive, Send, ShutDown, pauseRead and resumeRead are virtual so that a socket carrying a
    // protocol of its own over the TCP stream (TlsSocket) serves code that only knows an
    // AsyncSocket.
    virtual qint64 Receive(void* buffer, qint64 length);
    // Writes up to `length` bytes: >= 0 bytes taken, -1 error ("would block": OnSend follows).
    virtual qint64 Send(const void* buffer, qint64 length);
    // The same two without a copy through user space: Receive moves bytes from the socket into
    // `pipe` (never more than `length`, which must fit), Send moves them from `pipe` to the
    // socket. Results and re-arming as above; "would block" from ReceiveInto can also mean
    // that the pipe has no slot left although it has bytes of room. A socket whose bytes are
    // not the TCP stream's (canSplice() false) refuses both with EOPNOTSUPP.
    qint64 ReceiveInto(RelayPipe& pipe, qint64 length);
    qint64 SendFrom(RelayPipe& pipe, qint64 length);
    virtual bool canSplice() const { return true; }

    virtual void ShutDown(ShutdownHow how = Both);
    void Close();
    // Ends the connection with a reset (SO_LINGER 0): the peer learns it was cut off, not that
    // the stream ended.
    void Abort();
    // Ends a connection without throwing away what was already written: the FIN follows the
    // queued bytes, and the descriptor lingers (SocketLingerer) draining the peer's input, so
    // unread input cannot turn the close into a reset that makes the peer lose its unread tail.
    void CloseGracefully();
    // The same, with bytes this socket's owner queued that the kernel has not taken yet: the
    // lingerer writes them before the FIN.
    void CloseGracefully(const QByteArray& pending);

    // Back-pressure: stop / restart OnReceive announcements without touching the bytes.
    virtual void pauseRead();
    virtual void resumeRead();
    bool readPaused() const { return m_readPaused; }

    // TCP keepalive: first probe after idleSeconds, then every intervalSeconds, count probes;
    // and the same bound, idle + interval * count, on how long sent bytes may stay
    // unacknowledged (TCP_USER_TIMEOUT), because keepalive does not run while bytes are
    // outstanding and the kernel alone would retransmit for about 15 minutes. Applies to the
    // connection open now and to every one this socket connects later. On a listening socket
    // the options are set on it too: the connections it accepts inherit them, and a socket
    // accepted with the same settings skips setting them again.
    bool SetKeepAlive(int idleSeconds, int intervalSeconds, int count);
    // The keepalive of every connection of agent and Center (about 90 s to notice a peer that
    // vanished): one set of numbers, so a listener's and its accepted sockets' settings match
    // and the accepted ones inherit them.
    bool SetStandardKeepAlive() { return SetKeepAlive(60, 10, 3); }
    // Small writes leave at once instead of waiting for the previous one's acknowledgement
    // (TCP_NODELAY); TLS connections set it for their handshake. Open sockets only.
    bool SetNoDelay();
    // No keepalive for the connections made from now on (one open now keeps what it has).
    void ClearKeepAlive() { m_keepAlive = {}; }

    bool isOpen() const { return m_fd >= 0; }
    bool isConnected() const { return m_phase == Phase::Connected; }
    int lastError() const { return m_lastError; }
    SocketAddress peerAddress() const;
    SocketAddress localAddress() const;
    int descriptor() const { return m_fd; }

    // While reading is paused, the peer's end of the connection (its FIN, or a reset) is still
    // announced, once per connection, through OnPeerHangup(): for a socket that may not read
    // yet but must not wait for a peer that has gone. Off by default; reading as usual (not
    // paused) announces the end through OnReceive/OnClose instead.
    void watchHangup(bool on);

protected:
    virtual void OnReceive(int errorCode);
    virtual void OnSend(int errorCode);
    virtual void OnConnect(int errorCode);
    virtual void OnClose(int errorCode);
    virtual void OnAccept(int errorCode);
    virtual void OnOutOfBandData(int errorCode);
    virtual void OnPeerHangup() {}
    // The TCP stream's own readiness, announced under the rules above; by default each passes
    // straight on to OnReceive, OnSend, OnConnect and OnClose. A socket that carries a protocol
    // of its own over the stream takes them here and announces its own stream through On*.
    virtual void OnTransportReceive(int errorCode) { OnReceive(errorCode); }
    virtual void OnTransportSend(int errorCode) { OnSend(errorCode); }
    virtual void OnTransportConnect(int errorCode) { OnConnect(errorCode); }
    virtual void OnTransportClose(int errorCode) { OnClose(errorCode); }
    void setLastError(int error) { m_lastError = error; }
    // Sets the keepalive given to SetKeepAlive() on the open descriptor (none given: nothing).
    bool applyStoredKeepAlive();

private:
    enum class Phase { Idle, Connecting, Connected, Listening };
    // Set while a readiness event is delivered: the destructor clears `alive` of every
    // delivery in progress, so none touches the object after a handler deleted it.
    struct Delivery {
        bool alive = true;
        Delivery* outer = nullptr;
    };

    static void ready(void* self, uint32_t events);
    void onReady(uint32_t events);

    bool startConnect();
    // keepAliveSet: the descriptor already carries m_keepAlive (inherited from its listener).
    void adopt(int fd, Phase phase, bool keepAliveSet = false);
    void closeDescriptor();
    bool wantsRead() const;
    bool wantsWrite() const;
    bool wantsUrgent() const;
    bool wantsHangup() const;
    void updateWatchers();
    void readReady(bool surelyData);
    void writeReady();
    void urgentReady();
    void connectFinished();
    bool fail(int error);
    bool applyKeepAlive();
    void restAccepting(int error);
    void startAcceptRest(bool refuseFirst);
    void resumeAccepting(bool refuseFirst);
    template <typename Read>
    qint64 receiveWith(qint64 length, Read read);
    template <typename Write>
    qint64 sendWith(qint64 length, Write write);

    int m_fd = -1;
    Phase m_phase = Phase::Idle;
    int m_lastError = 0;
    bool m_readArmed = false;
    bool m_readPaused = false;
    bool m_writeArmed = false;
    bool m_closeAnnounced = false;
    bool m_peerEnded = false; // a read (or the probe) met the peer's orderly end: nothing unread
    bool m_sendShut = false;  // this side's end was sent (ShutDown of sends or both)
    bool m_urgentBroken = false;
    bool m_acceptResting = false;
    struct KeepAlive {
        int idleSeconds = 0;
        int intervalSeconds = 0;
        int count = 0;
        bool operator==(const KeepAlive&) const = default;
    } m_keepAlive;
    // An error or hang-up arrived while nothing was wanted: it is left in the socket until
    // reading or writing is wanted again, so it cannot wake the loop over and over.
    bool m_hangupParked = false;
    bool m_watchHangup = false;
    bool m_hangupAnnounced = false;
    void connectAddressFailed(int error);

    QList<SocketAddress> m_connectAddresses;
    qsizetype m_connectIndex = 0;
    ReadinessSet::Watch m_watch;
    std::unique_ptr<QObject> m_acceptRest;
    Delivery* m_delivery = nullptr;
};
