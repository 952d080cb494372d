// The TCP connections a listener has open, so that a stop can reach each.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>

#include "transport/tcp_connection.hpp"

namespace kestrum::transport {

class OpenConnections {
public:
    // Keeps the connection on the list while it lives.
    class Entry {
    public:
        Entry(OpenConnections& list, std::shared_ptr<TcpConnection> connection)
            : list_(list), connection_(std::move(connection)) {
            std::lock_guard lock(list_.mutex_);
            list_.connections_.insert(connection_);
        }
        ~Entry() {
            std::lock_guard lock(list_.mutex_);
            list_.connections_.erase(connection_);
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        OpenConnections& list_;
        std::shared_ptr<TcpConnection> connection_;
    };

    // Every open connection stops reading: a read waiting for the next
    // message ends at once, and the replies still owed go out.
    void stopReadingAll() {
        std::lock_guard lock(mutex_);
        for (const auto& connection : connections_) connection->stopReading();
    }

private:
    std::mutex mutex_;
    std::unordered_set<std::shared_ptr<TcpConnection>> connections_;
};

}  // namespace kestrum::transport
