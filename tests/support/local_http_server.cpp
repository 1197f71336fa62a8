/*
 * Answers HTTP requests on a loopback port with responses that tests register by path, over plain
 * TCP or TLS. The work is driven by Qt signals, so an event loop must run in the server's thread
 * for a request to be answered. Each connection gathers bytes up to the blank line after the
 * headers, stores that head, looks up its path and replies. The response's settings can make the
 * reply slow, endless, wrong about its length, or absent.
 */
#include "support/local_http_server.h"

#include <stdexcept>
#include <tuple>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace casebind::test {

namespace {

QByteArray pem_of(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory; QByteArray copies the bytes, so the result
    // outlives the BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

// A P-256 key and a certificate for "127.0.0.1" signed by that key itself, valid for a day.
std::pair<QSslCertificate, QSslKey> self_signed_certificate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    // This is the certificate's own name object, so the entry added below changes the certificate
    // directly. Using the same name as issuer makes it self-issued.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing follows the other settings, because the signature covers them.
    X509_sign(cert, key, EVP_sha256());
    BIO* cert_pem = BIO_new(BIO_s_mem());
    BIO* key_pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cert_pem, cert);
    PEM_write_bio_PrivateKey(key_pem, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::pair<QSslCertificate, QSslKey> result{QSslCertificate(pem_of(cert_pem)), QSslKey(pem_of(key_pem), QSsl::Ec)};
    BIO_free(cert_pem);
    BIO_free(key_pem);
    X509_free(cert);
    EVP_PKEY_free(key);
    return result;
}

// Fills in the certificate for TLS and leaves it untouched for plain connections.
std::unique_ptr<QTcpServer> make_server(LocalHttpServer::Transport transport, QSslCertificate& certificate) {
    if (transport == LocalHttpServer::Transport::Plain) return std::make_unique<QTcpServer>();
    auto server = std::make_unique<QSslServer>();
    QSslKey key;
    std::tie(certificate, key) = self_signed_certificate();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate);
    config.setPrivateKey(key);
    server->setSslConfiguration(config);
    return server;
}

}  // namespace

LocalHttpServer::LocalHttpServer(Transport transport) : transport_(transport), server_(make_server(transport, certificate_)) {
    // Port 0 lets the system pick a free port, which port() then reports.
    if (!server_->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen on 127.0.0.1");
    // Pending only once a TLS handshake is done (plain connections at once).
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, server_.get(), [this] {
        // Takes all waiting connections, as several may be pending by the time this runs.
        while (QTcpSocket* socket = server_->nextPendingConnection()) {
            // Each connection has its own buffer, kept alive by the handler that captures it,
            // because a request may arrive in several pieces.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) return;
                const QByteArray head = buffer->left(end);
                buffer->clear();
                requests_ << head;
                // "GET /a?b=1 HTTP/1.1" splits into three parts and the middle one is the path.
                // The query string stays in it, so a route must match it too.
                const QList<QByteArray> request_line = head.left(head.indexOf("\r\n")).split(' ');
                const QByteArray path = request_line.size() > 1 ? request_line[1] : QByteArray();
                auto it = routes_.find(path);
                Response response = it != routes_.end() ? it->second : Response{404, "not found", {}, false};
                // The socket stays open without a reply, leaving the client to wait until it gives
                // up.
                if (response.never_answer) return;
                QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
                if (response.announce_length) {
                    // A claimed length of 0 or more replaces the real one: with 10 claimed for a
                    // body of 5 bytes, the client sees the connection close 5 bytes early.
                    const qint64 length = response.claimed_length >= 0 ? response.claimed_length : response.body.size();
                    out += "Content-Length: " + QByteArray::number(length) + "\r\n";
                }
                out += "Connection: close\r\n";
                for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
                out += "\r\n";
                if (response.drip_interval_ms > 0) {
                    socket->write(out);
                    // The socket owns the timer, so the drip ends when the socket is deleted after
                    // a disconnect.
                    auto* drip = new QTimer(socket);
                    auto sent = std::make_shared<qsizetype>(0);
                    QObject::connect(drip, &QTimer::timeout, socket, [socket, drip, sent, body = response.body,
                                                                      endless = response.endless] {
                        if (endless) {
                            // Sends the whole body again at each tick and never closes, so the
                            // client has to end it.
                            socket->write(body);
                            return;
                        }
                        if (*sent >= body.size()) {
                            drip->stop();
                            socket->disconnectFromHost();
                            return;
                        }
                        // One byte per tick: with "abc" and 100 ms, bytes leave at about 100, 200
                        // and 300 ms, and the tick at 400 ms closes the connection.
                        socket->write(body.mid((*sent)++, 1));
                    });
                    drip->start(response.drip_interval_ms);
                    return;
                }
                socket->write(out + response.body);
                // Qt closes the connection only after the pending bytes are written, so the reply
                // is not cut short.
                socket->disconnectFromHost();
            });
        }
    });
}

LocalHttpServer::~LocalHttpServer() = default;

void LocalHttpServer::route(const QByteArray& path, Response response) { routes_[path] = std::move(response); }

quint16 LocalHttpServer::port() const { return server_->serverPort(); }

std::string LocalHttpServer::url(const std::string& path) const {
    const char* scheme = transport_ == Transport::Plain ? "http" : "https";
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + path;
}

// The port is free again on return, so connecting to it is refused as long as no other program
// takes it.
quint16 unused_local_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen on 127.0.0.1");
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace casebind::test
