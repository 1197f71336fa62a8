#pragma once
// A tiny HTTP/1.1 server on the loopback address for tests of code that fetches from the web,
// plainly or over TLS with a freshly made self-signed certificate (which no client should trust).
// It serves from the thread that created it, so that thread must process events (a local event
// loop in the code under test counts) while a request is in flight.

#include <map>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>

class QTcpServer;

namespace casebind::test {

class LocalHttpServer {
public:
    struct Response {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool never_answer = false;  // keep the connection open and silent
        bool announce_length = true;  // send Content-Length (else the body ends with the connection)
        int drip_interval_ms = 0;     // above 0: the body goes out one byte per interval
        bool endless = false;         // with a drip interval: the whole body goes out at every interval, for ever
        qint64 claimed_length = -1;   // 0 or more: the Content-Length announced in place of the body's
    };

    enum class Transport { Plain, SelfSignedTls };

    // Listens on 127.0.0.1 on a free port; unknown paths get 404.
    explicit LocalHttpServer(Transport transport = Transport::Plain);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    void route(const QByteArray& path, Response response);
    // "http://127.0.0.1:<port><path>" ("https://" over TLS)
    std::string url(const std::string& path) const;
    quint16 port() const;
    // The certificate a TLS server presents (null for a plain one).
    const QSslCertificate& certificate() const { return certificate_; }

    // The head (request line and headers) of every request received, in order.
    const QList<QByteArray>& requests() const { return requests_; }

private:
    Transport transport_;
    QSslCertificate certificate_;
    std::map<QByteArray, Response> routes_;
    QList<QByteArray> requests_;
    // Last, so that its connections (which use the members above) go first.
    std::unique_ptr<QTcpServer> server_;
};

// A loopback port on which nothing listens (taken from a server that was closed again).
quint16 unused_local_port();

}  // namespace casebind::test
