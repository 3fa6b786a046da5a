// TLS over the non-blocking socket: OpenSSL reads the socket through a BIO of ours and writes
// into a queue of ours, so that every system call and its readiness bookkeeping stays with
// AsyncSocket, and OpenSSL never has a write to retry.
#include "platform/net/TlsSocket.h"

#include "platform/base/Trace.h"
#include "platform/net/TlsContext.h"
#include "platform/net/TlsErrors.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace {

// Below this many bytes the queue is not worth moving to the front of its buffer.
constexpr qsizetype kCompactAt = 64 * 1024;

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The subject's common name; empty when there is none, more than one, or one with a NUL in
// it: a name that binds a peer to a node must not be ambiguous.
QString commonNameOf(X509* cert) {
    if (!cert)
        return QString();
    X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0)
        return QString();
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0)
        return QString();
    const QByteArray bytes(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return bytes.contains('\0') ? QString() : QString::fromUtf8(bytes);
}

} // namespace

// One BIO type for every TlsSocket; its data pointer is the socket.
static BIO_METHOD* socketBioMethod(int (*read)(BIO*, char*, size_t, size_t*),
                                   int (*write)(BIO*, const char*, size_t, size_t*),
                                   long (*control)(BIO*, int, long, void*)) {
    static BIO_METHOD* method = [&] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wharfkeep");
        if (m) {
            BIO_meth_set_read_ex(m, read);
            BIO_meth_set_write_ex(m, write);
            BIO_meth_set_ctrl(m, control);
        }
        return m;
    }();
    return method;
}

TlsSocket::TlsSocket() = default;

// Not seen by UBSan's vptr check, which opens a pipe to look at a type it has not met yet and,
// when descriptors have run out (which sockets must survive), would report the base as an
// invalid object while this destructor hands over to it.
__attribute__((no_sanitize("vptr"))) TlsSocket::~TlsSocket() {
    resetTls();
    SSL_CTX_free(m_clientContext);
}

void TlsSocket::clearClient() {
    SSL_CTX_free(m_clientContext);
    m_clientContext = nullptr;
    m_clientSet = false;
    m_peerName.clear();
}

void TlsSocket::resetTls() {
    if (m_ssl) {
        SSL_free(m_ssl); // and its BIO
        m_ssl = nullptr;
    }
    SSL_CTX_free(m_serverContext);
    m_serverContext = nullptr;
    m_state = State::Idle;
    m_out.clear();
    m_outHead = 0;
    m_readArmed = m_closeAnnounced = m_writeArmed = m_writeWantsRead = false;
    m_closeSent = m_shutWritePending = m_rawEnded = false;
    m_rawError = 0;
    m_handshakeTimer.reset();
    m_kickContext.reset(); // a kick posted for the connection that ends here is dropped
}

void TlsSocket::setClient(const TlsContext& context, const QString& peerName) {
    SSL_CTX_free(m_clientContext);
    m_clientContext = context.handle();
    if (m_clientContext)
        SSL_CTX_up_ref(m_clientContext);
    m_peerName = peerName;
    m_clientSet = true;
}

bool TlsSocket::Connect(const QList<SocketAddress>& addresses) {
    resetTls();
    if (!m_clientSet)
        return AsyncSocket::Connect(addresses);
    if (!m_clientContext || m_peerName.isEmpty()) {
        m_errorText = QStringLiteral("no TLS context or no server name to check");
        AsyncSocket::Close();
        setLastError(EINVAL);
        return false;
    }
    m_state = State::Connecting;
    if (!AsyncSocket::Connect(addresses)) {
        if (lastError() != EINPROGRESS)
            m_state = State::Idle;
        return false;
    }
    // Connected at once: the handshake's first flight goes from the event loop, so that
    // OnConnect never comes from inside this call.
    if (!startHandshake(m_clientContext, false))
        return false;
    postKick();
    setLastError(EINPROGRESS);
    return false;
}

bool TlsSocket::startServer(const TlsContext& context, Admit accept) {
    resetTls();
    if (!isConnected() || !context.handle()) {
        m_errorText = QStringLiteral("no connection or no TLS context");
        setLastError(isConnected() ? EINVAL : ENOTCONN);
        return false;
    }
    // The client speaks first; its first byte says what it speaks, and its hello wakes the
    // handshake.
    m_serverContext = context.handle();
    SSL_CTX_up_ref(m_serverContext);
    m_plainAllowed = accept == Admit::TlsOrPlain;
    m_peerCommonName.clear();
    m_verifyResult = -1;
    m_errorText.clear();
    m_state = State::Sniffing;
    startTimer();
    syncRawRead();
    return true;
}

void TlsSocket::startTimer() {
    if (m_handshakeTimer)
        return;
    m_handshakeTimer = std::make_unique<QTimer>();
    m_handshakeTimer->setSingleShot(true);
    QObject::connect(m_handshakeTimer.get(), &QTimer::timeout, [this] {
        m_handshakeTimer.release()->deleteLater(); // not deleted inside its own signal
        const QString text = m_state == State::Sniffing
                                 ? QStringLiteral("nothing received within %1 ms")
                                 : QStringLiteral("no TLS handshake within %1 ms");
        failHandshake(ETIMEDOUT, text.arg(m_handshakeTimeoutMs)); // may delete this
    });
    m_handshakeTimer->start(m_handshakeTimeoutMs);
}

// The first byte decides, read without taking it: a plain stream keeps it for its reader.
void TlsSocket::sniff() {
    unsigned char first = 0;
    const ssize_t n = ::recv(descriptor(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && isWouldBlock(errno)) {
        AsyncSocket::resumeRead();
        return;
    }
    if (n <= 0) {
        const int error = n == 0 ? ECONNRESET : errno;
        failHandshake(error, n == 0 ? QStringLiteral("the peer closed the connection before "
                                                     "sending anything")
                                    : systemError(error)); // may delete this
        return;
    }
    if (first == kHandshakeRecord) {
        ssl_ctx_st* context = m_serverContext;
        m_serverContext = nullptr;
        const bool started = startHandshake(context, true);
        SSL_CTX_free(context); // the connection holds its own reference
        if (started)
            advanceHandshake(); // may delete this
        else
            OnConnect(lastError()); // may delete this
        return;
    }
    if (!m_plainAllowed) {
        failHandshake(EPROTO, QStringLiteral("not a TLS handshake (first byte 0x%1)")
                                  .arg(uint(first), 2, 16, QLatin1Char('0'))); // may delete this
        return;
    }
    resetTls(); // a plain socket from here on
    if (m_readPaused)
        AsyncSocket::pauseRead();
    else
        AsyncSocket::resumeRead(); // the byte is still there: its readiness comes again
    OnConnect(0);                  // may delete this
}

bool TlsSocket::startHandshake(ssl_ctx_st* context, bool server) {
    TlsErrors::clear();
    m_peerCommonName.clear();
    m_verifyResult = -1;
    m_errorText.clear();
    m_ssl = SSL_new(context);
    BIO_METHOD* method = socketBioMethod(&bioRead, &bioWrite, &bioControl);
    BIO* bio = m_ssl && method ? BIO_new(method) : nullptr;
    if (!bio) {
        m_errorText = TlsErrors::take(QStringLiteral("cannot start a TLS connection"));
        resetTls();
        AsyncSocket::Close();
        setLastError(ENOMEM);
        return false;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(m_ssl, bio, bio);
    if (server) {
        SSL_set_accept_state(m_ssl);
    } else {
        SSL_set_connect_state(m_ssl);
        const QByteArray name = m_peerName.toUtf8();
        // An address literal is matched against the certificate's addresses, anything else
        // against its host names (and sent as the server name).
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.constData()) != 1) {
            SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(m_ssl, name.constData());
            SSL_set_tlsext_host_name(m_ssl, name.constData());
        }
        TlsErrors::clear();
    }
    // A handshake's flights, and then the messages of links that go back and forth (the
    // Centers' set-ups), are small writes: Nagle's wait for the previous segment's
    // acknowledgement would meet the peer's delayed acknowledgement and cost 40 ms each time.
    // Bulk data does not turn into small segments: whatever OpenSSL writes is queued and sent
    // with one call (flushOut).
    SetNoDelay();
    m_state = State::Handshaking;
    startTimer(); // a sniffing server's already runs
    syncRawRead();
    return true;
}

void TlsSocket::advanceHandshake() {
    TlsErrors::clear();
    const int result = SSL_do_handshake(m_ssl);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, result);
    flushOut();
    if (result == 1) {
        finishHandshake(); // may delete this
        return;
    }
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && m_rawError == 0) {
        syncRawRead();
        return;
    }
    QString text = TlsErrors::take();
    const long verify = SSL_get_verify_result(m_ssl);
    if (verify != X509_V_OK)
        text =
            QStringLiteral("certificate refused: %1 (%2)").arg(TlsErrors::verifyText(verify), text);
    if (m_rawError != 0) {
        failHandshake(m_rawError, text.isEmpty() ? systemError(m_rawError) : text);
        return;
    }
    if (text.isEmpty())
        text = m_rawEnded ? QStringLiteral("the peer closed the connection during the handshake")
                          : QStringLiteral("TLS handshake failed");
    failHandshake(EPROTO, text); // may delete this
}

void TlsSocket::finishHandshake() {
    m_handshakeTimer.reset();
    m_state = State::Secure;
    m_verifyResult = SSL_get_verify_result(m_ssl);
    m_peerCommonName = commonNameOf(SSL_get0_peer_certificate(m_ssl));
    m_readArmed = true;
    syncRawRead();
    // Application data may have come with the handshake's last flight.
    if (endOrBytesWithin())
        postKick();
    OnConnect(0); // may delete this
}

void TlsSocket::failHandshake(int error, const QString& text) {
    m_errorText = text;
    Trace::write("Error:TlsSocket handshake with %s failed (err=%d): %s\n",
                 peerAddress().toString().toUtf8().constData(), error,
                 Trace::text(text).constData());
    flushOut(); // the alert that tells the peer why
    resetTls();
    m_state = State::Failed;
    // The alert must not be overtaken by a reset for input left unread.
    AsyncSocket::CloseGracefully();
    setLastError(error);
    OnConnect(error); // may delete this
}

bool TlsSocket::endOrBytesWithin() const {
    return (m_ssl && SSL_has_pending(m_ssl)) || m_rawEnded || m_rawError != 0;
}

bool TlsSocket::wantsUserRead() const {
    return m_state == State::Secure && m_readArmed && !m_readPaused && !m_closeAnnounced;
}

// TCP is read while OpenSSL needs it: during the handshake, for a write that waits on a read,
// and while the reader wants bytes. Otherwise unread records stay in the kernel and the TCP
// window slows the peer down.
void TlsSocket::syncRawRead() {
    if (!isOpen())
        return;
    if (m_state == State::Handshaking || m_state == State::Sniffing || m_writeWantsRead ||
        wantsUserRead())
        AsyncSocket::resumeRead();
    else
        AsyncSocket::pauseRead();
}

// Whether the reader has something coming: decrypted bytes (OnReceive), the peer's
// close_notify (OnClose(0)), or a failure (OnClose(error)). One peek processes whatever
// records arrived, as the plain socket's one-byte peek tells bytes from an end.
void TlsSocket::probe() {
    TlsErrors::clear();
    char byte;
    size_t n = 0;
    const int result = SSL_peek_ex(m_ssl, &byte, 1, &n);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, result);
    flushOut(); // a record read may have asked for an answer
    if (result == 1) {
        m_readArmed = false;
        syncRawRead();
        OnReceive(0); // may delete this
        return;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        syncRawRead();
        return;
    }
    m_closeAnnounced = true;
    const int code = error == SSL_ERROR_ZERO_RETURN ? 0 : streamError(error);
    syncRawRead();
    OnClose(code); // may delete this
}

int TlsSocket::streamError(int sslError) {
    if (m_rawError != 0) {
        TlsErrors::clear();
        m_errorText = systemError(m_rawError);
        return m_rawError;
    }
    const QString taken = TlsErrors::take();
    if (!taken.isEmpty())
        m_errorText = taken;
    else if (m_errorText.isEmpty())
        m_errorText = m_rawEnded ? QStringLiteral("the connection ended without close_notify")
                                 : QStringLiteral("TLS failure (OpenSSL error %1)").arg(sslError);
    return EPROTO;
}

void TlsSocket::kick() {
    if (m_state == State::Handshaking)
        advanceHandshake(); // may delete this
    else if (wantsUserRead())
        probe(); // may delete this
}

void TlsSocket::postKick() {
    if (m_kickContext)
        return;
    m_kickContext = std::make_unique<QObject>();
    QTimer::singleShot(0, m_kickContext.get(), [this] {
        // The context must not die inside its own event if a handler deletes this socket.
        m_kickContext.release()->deleteLater();
        kick(); // may delete this
    });
}

void TlsSocket::flushOut() {
    while (m_outHead < m_out.size() && m_rawError == 0) {
        const qint64 n = AsyncSocket::Send(m_out.constData() + m_outHead, m_out.size() - m_outHead);
        if (n > 0) {
            m_outHead += n;
            continue;
        }
        if (n < 0 && !isWouldBlock(lastError()))
            m_rawError = lastError();
        break; // would block: OnTransportSend comes when there is room
    }
    if (m_outHead == m_out.size()) {
        m_out.resize(0);
        m_outHead = 0;
        if (m_shutWritePending && m_rawError == 0) {
            m_shutWritePending = false;
            AsyncSocket::ShutDown(Sends);
        }
    } else if (m_outHead >= kCompactAt && m_outHead * 2 >= m_out.size()) {
        m_out.remove(0, m_outHead);
        m_outHead = 0;
    }
}

int TlsSocket::bioRead(bio_st* bio, char* buffer, size_t length, size_t* done) {
    auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->m_rawError != 0)
        return 0;
    const qint64 n = self->AsyncSocket::Receive(buffer, qint64(std::min<size_t>(length, INT_MAX)));
    if (n > 0) {
        *done = size_t(n);
        return 1;
    }
    if (n == 0) {
        self->m_rawEnded = true; // seen by OpenSSL through BIO_eof
        return 0;
    }
    if (isWouldBlock(self->lastError()))
        BIO_set_retry_read(bio);
    else
        self->m_rawError = self->lastError();
    return 0;
}

int TlsSocket::bioWrite(bio_st* bio, const char* buffer, size_t length, size_t* done) {
    auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    self->m_out.append(buffer, qsizetype(length));
    *done = length;
    return 1;
}

long TlsSocket::bioControl(bio_st* bio, int command, long, void*) {
    auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // the queue goes out in flushOut()
    case BIO_CTRL_EOF:
        return self->m_rawEnded || self->m_rawError != 0 ? 1 : 0;
    default:
        return 0;
    }
}

qint64 TlsSocket::Receive(void* buffer, qint64 length) {
    if (isPlain())
        return AsyncSocket::Receive(buffer, length);
    if (m_state != State::Secure) {
        setLastError(ENOTCONN);
        return -1;
    }
    if (length <= 0) {
        m_readArmed = true;
        syncRawRead();
        return 0;
    }
    TlsErrors::clear();
    size_t n = 0;
    const int result = SSL_read_ex(m_ssl, buffer, size_t(std::min<qint64>(length, INT_MAX)), &n);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, result);
    if (result == 1) {
        // More records may be waiting, in OpenSSL or in the socket: one call fills the buffer,
        // so a bulk reader does not go round the event loop once per 16 KiB record. An end
        // or a failure met on the way is reported by the next call, after these bytes.
        bool endFollows = false;
        while (qint64(n) < length) {
            size_t more = 0;
            const int again =
                SSL_read_ex(m_ssl, static_cast<char*>(buffer) + n,
                            size_t(std::min<qint64>(length - qint64(n), INT_MAX)), &more);
            if (again == 1) {
                n += more;
                continue;
            }
            const int stop = SSL_get_error(m_ssl, again);
            if (stop != SSL_ERROR_WANT_READ && stop != SSL_ERROR_WANT_WRITE) {
                endFollows = true;
                // OpenSSL reports a failure once; its text is kept for the next call.
                const QString text = TlsErrors::take();
                if (!text.isEmpty())
                    m_errorText = text;
            }
            break;
        }
        flushOut();
        m_readArmed = true;
        syncRawRead();
        if ((endFollows || endOrBytesWithin()) && wantsUserRead())
            postKick(); // no readiness will come for what OpenSSL or TCP already reported
        return qint64(n);
    }
    flushOut();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        m_readArmed = true;
        syncRawRead();
        setLastError(EAGAIN);
        return -1;
    }
    m_closeAnnounced = true; // the caller has seen the end itself
    syncRawRead();
    if (error == SSL_ERROR_ZERO_RETURN)
        return 0;
    setLastError(streamError(error));
    return -1;
}

qint64 TlsSocket::Send(const void* buffer, qint64 length) {
    if (isPlain())
        return AsyncSocket::Send(buffer, length);
    const int refusal = m_state != State::Secure ? ENOTCONN : m_closeSent ? EPIPE : m_rawError;
    if (refusal != 0) {
        setLastError(refusal);
        return -1;
    }
    if (length <= 0)
        return 0;
    if (queuedBytes() >= kSendQueueLimit) {
        m_writeArmed = true;
        setLastError(EAGAIN);
        return -1;
    }
    TlsErrors::clear();
    size_t written = 0;
    const int result =
        SSL_write_ex(m_ssl, buffer, size_t(std::min(length, kSendQueueLimit)), &written);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, result);
    flushOut();
    if (result == 1)
        return qint64(written);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        m_writeArmed = true;
        m_writeWantsRead = error == SSL_ERROR_WANT_READ;
        syncRawRead();
        setLastError(EAGAIN);
        return -1;
    }
    setLastError(streamError(error));
    return -1;
}

void TlsSocket::ShutDown(ShutdownHow how) {
    if (!isOpen())
        return;
    if (m_state != State::Secure || how == Receives) {
        AsyncSocket::ShutDown(how); // plain, or nothing secure to end yet
        return;
    }
    if (!m_closeSent) {
        m_closeSent = true;
        m_shutWritePending = true;
        TlsErrors::clear();
        SSL_shutdown(m_ssl); // queues close_notify; the peer's is read like any record
        TlsErrors::clear();
    }
    if (how == Both)
        AsyncSocket::ShutDown(Receives);
    flushOut();
}

void TlsSocket::pauseRead() {
    m_readPaused = true;
    if (isPlain()) {
        AsyncSocket::pauseRead();
        return;
    }
    syncRawRead();
}

void TlsSocket::resumeRead() {
    m_readPaused = false;
    if (isPlain()) {
        AsyncSocket::resumeRead();
        return;
    }
    m_readArmed = true;
    syncRawRead();
    if (m_state == State::Secure && endOrBytesWithin())
        postKick();
}

void TlsSocket::Close() {
    resetTls();
    AsyncSocket::Close();
}

void TlsSocket::Abort() {
    resetTls();
    AsyncSocket::Abort();
}

void TlsSocket::CloseGracefully() {
    if (m_state == State::Secure && !m_closeSent) {
        TlsErrors::clear();
        SSL_shutdown(m_ssl);
        TlsErrors::clear();
        flushOut();
    }
    // Records the socket has not taken yet (the stream's tail and close_notify) go out from
    // the lingerer, ahead of the FIN: the peer gets the whole stream and its proper end.
    const QByteArray pending = m_rawError == 0 ? m_out.mid(m_outHead) : QByteArray();
    resetTls();
    AsyncSocket::CloseGracefully(pending);
}

void TlsSocket::OnTransportConnect(int errorCode) {
    if (isPlain()) {
        OnConnect(errorCode); // may delete this
        return;
    }
    if (m_state != State::Connecting)
        return;
    if (errorCode != 0) {
        m_state = State::Idle;
        m_errorText = systemError(errorCode);
        OnConnect(errorCode); // may delete this
        return;
    }
    if (!startHandshake(m_clientContext, false)) {
        OnConnect(lastError()); // may delete this
        return;
    }
    advanceHandshake(); // may delete this
}

void TlsSocket::OnTransportReceive(int errorCode) {
    if (isPlain()) {
        OnReceive(errorCode); // may delete this
        return;
    }
    if (m_state == State::Sniffing) {
        sniff(); // may delete this
        return;
    }
    if (m_state == State::Handshaking) {
        advanceHandshake(); // may delete this
        return;
    }
    if (m_state != State::Secure)
        return;
    if (m_writeWantsRead) {
        m_writeWantsRead = false;
        if (m_writeArmed) {
            m_writeArmed = false;
            if (wantsUserRead())
                postKick();
            OnSend(0); // may delete this
            return;
        }
    }
    if (wantsUserRead())
        probe(); // may delete this
    else
        syncRawRead();
}

void TlsSocket::OnTransportSend(int errorCode) {
    if (isPlain()) {
        OnSend(errorCode); // may delete this
        return;
    }
    flushOut();
    if (m_state == State::Handshaking) {
        if (m_rawError != 0)
            advanceHandshake(); // fails with the error; may delete this
        return;
    }
    if (m_state != State::Secure || !m_writeArmed || m_writeWantsRead)
        return;
    if (queuedBytes() < kSendQueueLimit || m_rawError != 0) {
        m_writeArmed = false;
        OnSend(0); // may delete this
    }
}

void TlsSocket::OnTransportClose(int errorCode) {
    if (isPlain()) {
        OnClose(errorCode); // may delete this
        return;
    }
    if (m_state == State::Sniffing) {
        failHandshake(errorCode ? errorCode : ECONNRESET,
                      errorCode ? systemError(errorCode)
                                : QStringLiteral("the peer closed the connection before sending "
                                                 "anything")); // may delete this
        return;
    }
    m_rawEnded = true;
    if (errorCode != 0 && m_rawError == 0)
        m_rawError = errorCode;
    if (m_state == State::Handshaking) {
        advanceHandshake(); // fails, or finds the last flight read already; may delete this
        return;
    }
    // Decrypted bytes still go first; then the end or the error.
    if (wantsUserRead())
        probe(); // may delete this
}
