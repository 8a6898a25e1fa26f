// A read-only stream that delivers the plain text of the HTML document read from another stream,
// converted while it is read (html2text.l says what the text holds). The message convertor copies
// one into a string to get the plain body of an HTML message.
//
// The text is written straight into the reader's buffer; only the rest of one action's text that
// did not fit is kept for the next read, so the bytes delivered do not depend on the read sizes.
//
// A failing source ends the text with a failure, never with an end that would pass a cut body for
// a whole one: the read that finds nothing more answers -1 and ReadState kStreamError. A scanner
// error (a buffer it cannot grow) fails the same way, and the scanner is never entered again.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/mail/html/html2text_lexer.h"

namespace sorvan {

class Html2TextStream : public Stream, public ComposableStream, private Html2TextLexer {
public:
    // Takes one reference to `source`.
    explicit Html2TextStream(Stream* source);
    ~Html2TextStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<Html2TextStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // Bytes of text (at most `count`), 0 once the document is exhausted, -1 when the source or the
    // scanner failed (after the text produced before the failure was delivered).
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Fails with ERROR_INVALID_FUNCTION: the stream only reads.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    StreamState ReadState() override { return readState_; }
    StreamState WriteState() override { return kStreamEnd; }

    // ComposableStream: the source.
    Stream* GetStream() override { return source_.Get(); }

private:
    int WriteText(const char* bytes, int length) override;
    int LexerInput(char* buffer, int size) override;
    // Runs the scanner until the buffer is full or its input ends.
    void Scan();

    StreamPtr source_;
    StreamState readState_ = kStreamOk;
    char* destination_ = nullptr;
    std::int32_t room_ = 0;
    std::int32_t produced_ = 0;
    std::string pending_;
    std::size_t pendingOffset_ = 0;
    std::int32_t sourceResult_ = 0;
    // The scanner met the end of its input, or failed: it is not run again.
    bool scannerDone_ = false;
    bool failed_ = false;
    // The cause of a failure, for the last error of the read that reports it.
    std::uint32_t failure_ = 0;
    // WriteText filled the buffer during this scan.
    bool full_ = false;
};

}  // namespace sorvan
