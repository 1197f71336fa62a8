#include "support/local_http_server.h"

#include <stdexcept>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace casebind::test {

LocalHttpServer::LocalHttpServer() : server_(std::make_unique<QTcpServer>()) {
    if (!server_->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen on 127.0.0.1");
    QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] {
        while (QTcpSocket* socket = server_->nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) return;
                const QByteArray head = buffer->left(end);
                buffer->clear();
                requests_ << head;
                const QList<QByteArray> request_line = head.left(head.indexOf("\r\n")).split(' ');
                const QByteArray path = request_line.size() > 1 ? request_line[1] : QByteArray();
                auto it = routes_.find(path);
                Response response = it != routes_.end() ? it->second : Response{404, "not found", {}, false};
                if (response.never_answer) return;
                QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
                out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
                out += "Connection: close\r\n";
                for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
                out += "\r\n" + response.body;
                socket->write(out);
                socket->disconnectFromHost();
            });
        }
    });
}

LocalHttpServer::~LocalHttpServer() = default;

void LocalHttpServer::route(const QByteArray& path, Response response) { routes_[path] = std::move(response); }

quint16 LocalHttpServer::port() const { return server_->serverPort(); }

std::string LocalHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

quint16 unused_local_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen on 127.0.0.1");
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace casebind::test
