// Bounded big-endian reading and writing of DNS wire data.
//
// The reader never reads outside its window; a read that would is refused,
// yields zeros and leaves the reader failed (every later read fails too), so
// callers check once at the end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrum::dns {

class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> message) : message_(message), end_(message.size()) {}

    // The whole message, which compression pointers may reach into.
    std::span<const std::uint8_t> message() const { return message_; }
    std::size_t position() const { return pos_; }
    std::size_t end() const { return end_; }
    std::size_t remaining() const { return end_ - pos_; }
    bool atEnd() const { return pos_ == end_; }

    bool ok() const { return reason_ == nullptr; }
    // The first failure's reason; null while the reader is sound.
    const char* failure() const { return reason_; }
    void fail(const char* reason) {
        if (reason_ == nullptr) reason_ = reason;
    }

    std::uint8_t u8() {
        if (!take(1)) return 0;
        return message_[pos_ - 1];
    }
    std::uint16_t u16() {
        if (!take(2)) return 0;
        return static_cast<std::uint16_t>(message_[pos_ - 2] << 8 | message_[pos_ - 1]);
    }
    std::uint32_t u32() {
        if (!take(4)) return 0;
        const auto* p = &message_[pos_ - 4];
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }
    std::span<const std::uint8_t> bytes(std::size_t count) {
        if (!take(count)) return {};
        return message_.subspan(pos_ - count, count);
    }

    // A reader over the next `count` bytes (a record's data) that still sees
    // the whole message for pointers; this reader moves past them.
    WireReader window(std::size_t count) {
        WireReader inner(message_);
        if (!take(count)) {
            inner.fail("record data runs past the end of the message");
            return inner;
        }
        inner.pos_ = pos_ - count;
        inner.end_ = pos_;
        return inner;
    }

    // Moves to an offset inside the window (used after a compressed name).
    void moveTo(std::size_t position) {
        if (position > end_) return fail("data ends too soon");
        pos_ = position;
    }

private:
    bool take(std::size_t count) {
        if (reason_ != nullptr) return false;
        if (count > end_ - pos_) {
            fail("data ends too soon");
            return false;
        }
        pos_ += count;
        return true;
    }

    std::span<const std::uint8_t> message_;
    std::size_t pos_ = 0;
    std::size_t end_;
    const char* reason_ = nullptr;
};

inline void appendU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    appendU16(out, static_cast<std::uint16_t>(value >> 16));
    appendU16(out, static_cast<std::uint16_t>(value));
}

}  // namespace kestrum::dns
