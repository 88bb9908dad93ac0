#pragma once

#include <cstddef>
#include <string>

namespace qim::logger {

// A string each thread keeps for the lines it formats, so that a line costs no allocation once the
// thread has written one as long. The objects of a thread (and, at the end, the program's statics) may
// still log after it is gone: they then get a string of their own, which the caller passes in. Owner
// tells the buffers of the formatting steps apart (a text and the line made of it).
template <class Owner>
class LineBuffer {
public:
    // The thread's string, emptied; `own` when the thread's is gone already.
    static std::string& Take(std::string& own) {
        if (tGone) {
            own.clear();
            return own;
        }
        tBuffer.text.clear();
        return tBuffer.text;
    }
    // One long line does not stay in memory with its thread.
    static void Done(std::string& text) {
        if (&text == &tBuffer.text && text.capacity() > kLongestKept) {
            std::string().swap(text);
        }
    }

private:
    static constexpr std::size_t kLongestKept = std::size_t{16} * 1024;
    struct Buffer {
        std::string text;
        Buffer() = default;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        ~Buffer() { tGone = true; }
    };
    // Trivially destructible, so still readable while the thread's other objects are destroyed.
    static inline thread_local bool tGone = false;
    static inline thread_local Buffer tBuffer;
};

}  // namespace qim::logger
