// A TCP connection carrying TLS (TlsContext: TLS 1.3, both sides verified), under the same
// notification contract as AsyncSocket: OnReceive, OnSend, OnClose, Receive, Send, pauseRead,
// resumeRead and ShutDown speak of the decrypted stream, so a subclass written for a plain
// socket reads and writes it the same way. Owns its descriptor (through AsyncSocket) and its
// OpenSSL connection; does not own the context it was started with (OpenSSL keeps that alive
// for as long as the connection needs it).
//
// What differs from a plain socket:
// - OnConnect means "secure": a client's Connect() and a server's startServer() (after the
//   listener's accept) both end in OnConnect(0) once the handshake is done, or OnConnect(error)
//   with the connection closed and errorText() saying why: EPROTO for a TLS failure (a
//   certificate refused, a protocol refused), ETIMEDOUT when the handshake took longer than
//   handshakeTimeoutMs, or the TCP error. Nothing can be sent or received before.
// - ShutDown(Sends) sends close_notify, then ends TCP's sending side once it is out; the peer
//   reads it as its end of stream (OnClose(0), Receive() 0) and may go on sending, which this
//   side goes on reading. A TCP end without close_notify is not an end of stream but an error
//   (EPROTO): a stream cut short by an attacker must not look complete.
// - A TCP reset or error is reported like a plain socket's, with its errno.
// - Bytes given to Send() are encrypted at once into a queue that goes out as the socket takes
//   it; Send() reports "would block" (OnSend follows) while kSendQueueLimit bytes wait.
// - Bytes OpenSSL has decrypted but the reader has not taken are announced without waiting
//   for the socket to become readable again.
// - The bytes are not the TCP stream's: canSplice() is false (ReceiveInto and SendFrom refuse).
// - After the handshake the peer's certificate is known: peerCommonName(), verifyResult().
// AsyncSocket::isConnected() speaks of TCP; isSecure() of the handshake.
//
// Until TLS is started (a Connect() after setClient(), or startServer()) the socket is a plain
// one and behaves exactly as AsyncSocket, zero-copy included, so one leg or stream class can
// serve both kinds of peer. A server that takes both kinds on one port starts with
// startServer(context, Admit::TlsOrPlain): the first byte the client sends decides (a TLS
// handshake record starts with 0x16; anything else is a plain stream, left unread).
#pragma once

#include "platform/net/AsyncSocket.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QObject;
class QTimer;
class TlsContext;
struct bio_st;
struct ssl_st;
struct ssl_ctx_st;

class TlsSocket : public AsyncSocket {
public:
    static constexpr int kDefaultHandshakeTimeoutMs = 10000;
    static constexpr qint64 kSendQueueLimit = 64 * 1024;

    TlsSocket();
    ~TlsSocket() override;

    // Client side: the context to use and the name the server's certificate must carry (a
    // host name, or an IPv4 / IPv6 literal matched against the certificate's addresses). Set
    // before Connect(); kept for later connects until clearClient().
    void setClient(const TlsContext& context, const QString& peerName);
    void clearClient();
    // After setClient(): as AsyncSocket::Connect, followed by the handshake; never completes at
    // once: false with lastError() "in progress" and OnConnect later, or another error (nothing
    // follows). Without setClient(): a plain AsyncSocket::Connect.
    bool Connect(const QList<SocketAddress>& addresses);
    bool Connect(const SocketAddress& address) { return Connect(QList<SocketAddress>{address}); }
    // Server side: starts the handshake on a connection the listener has just accepted into
    // this socket. False (nothing follows) when the socket is not connected or the context
    // unusable; otherwise OnConnect follows. With Admit::TlsOrPlain the socket first waits
    // (within the handshake time-out) for the client's first byte: a TLS handshake record
    // starts the handshake, anything else makes it a plain socket with OnConnect(0) and
    // isSecure() false, its bytes still unread. With Admit::TlsOnly a first byte that cannot
    // start a handshake fails it at once.
    enum class Admit { TlsOnly, TlsOrPlain };
    bool startServer(const TlsContext& context, Admit accept = Admit::TlsOnly);
    // The first byte of a TLS handshake record (a ClientHello's record).
    static constexpr unsigned char kHandshakeRecord = 0x16;

    void setHandshakeTimeoutMs(int ms) { m_handshakeTimeoutMs = ms; }
    int handshakeTimeoutMs() const { return m_handshakeTimeoutMs; }

    qint64 Receive(void* buffer, qint64 length) override;
    qint64 Send(const void* buffer, qint64 length) override;
    void ShutDown(ShutdownHow how = Both) override;
    void pauseRead() override;
    void resumeRead() override;
    bool readPaused() const { return m_readPaused; }
    bool canSplice() const override { return isPlain(); }
    // TLS has not been started: the socket is a plain one.
    bool isPlain() const { return m_state == State::Idle; }

    void Close();
    void Abort();
    // Sends close_notify and hands the connection to the lingerer, with the encrypted bytes
    // the socket has not taken yet: they reach the peer before the FIN.
    void CloseGracefully();

    bool isSecure() const { return m_state == State::Secure; }
    // The peer certificate's subject common name (UTF-8), after the handshake; empty when it
    // has none or more than one.
    QString peerCommonName() const { return m_peerCommonName; }
    // The X509_V_* outcome of the peer certificate's check (X509_V_OK after a handshake,
    // which refuses any other).
    long verifyResult() const { return m_verifyResult; }
    // Why the handshake or the stream failed, from OpenSSL's errors and the certificate check.
    QString errorText() const { return m_errorText; }
    // Encrypted bytes waiting for the socket to take them.
    qint64 queuedBytes() const { return m_out.size() - m_outHead; }

protected:
    void OnTransportReceive(int errorCode) override;
    void OnTransportSend(int errorCode) override;
    void OnTransportConnect(int errorCode) override;
    void OnTransportClose(int errorCode) override;

private:
    enum class State { Idle, Sniffing, Connecting, Handshaking, Secure, Failed };

    static int bioRead(bio_st* bio, char* buffer, size_t length, size_t* done);
    static int bioWrite(bio_st* bio, const char* buffer, size_t length, size_t* done);
    static long bioControl(bio_st* bio, int command, long number, void* pointer);

    bool startHandshake(ssl_ctx_st* context, bool server);
    void advanceHandshake();
    void finishHandshake();
    void failHandshake(int error, const QString& text);
    void probe();
    void kick();
    void postKick();
    void flushOut();
    void syncRawRead();
    bool wantsUserRead() const;
    // Something the reader must hear of that no readiness will announce again: bytes OpenSSL
    // holds decrypted or buffered, or TCP's end or error, already taken from the socket.
    bool endOrBytesWithin() const;
    int streamError(int sslError);
    void resetTls();
    void startTimer();
    void sniff();

    State m_state = State::Idle;
    ssl_st* m_ssl = nullptr;
    ssl_ctx_st* m_clientContext = nullptr;
    bool m_clientSet = false;
    // The server context a sniffing socket starts its handshake with.
    ssl_ctx_st* m_serverContext = nullptr;
    bool m_plainAllowed = false;
    QString m_peerName;
    // Encrypted bytes not yet taken by the socket start at m_outHead.
    QByteArray m_out;
    qsizetype m_outHead = 0;
    // The decrypted stream's announcement state, as AsyncSocket keeps it for TCP's.
    bool m_readArmed = false;
    bool m_readPaused = false;
    bool m_closeAnnounced = false;
    bool m_writeArmed = false;
    bool m_writeWantsRead = false;
    bool m_closeSent = false;
    bool m_shutWritePending = false;
    // What TCP reported underneath: its end, or its error (which then ends every read).
    bool m_rawEnded = false;
    int m_rawError = 0;
    int m_handshakeTimeoutMs = kDefaultHandshakeTimeoutMs;
    std::unique_ptr<QTimer> m_handshakeTimer;
    std::unique_ptr<QObject> m_kickContext;
    QString m_peerCommonName;
    long m_verifyResult = -1; // nothing checked yet
    QString m_errorText;
};
