// One message of a *.MSG area: opening and reading it, and writing a new
// one, which gets its N.msg name only when it is whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "msgbase/kludge.h"
#include "msgbase/sdm/sdm_area.h"
#include "support/file_io.h"

namespace tanvik::sdm {

namespace {

constexpr off_t kMaxFileSize = 64 << 20;  // larger files are refused, not loaded
// Both the size of the first read and the mark for a larger file: a read that returns all 16384
// bytes may have left more behind, a shorter one has reached the end.
constexpr size_t kFirstRead = 16 << 10;

}  // namespace

// The downcast relies on openMessage, which passes the SdmArea itself as the area of the message.
SdmArea* SdmMessage::sd() const {
    return static_cast<SdmArea*>(area_);
}

// The number is a position counted from 1 in numbers_, not the N of N.msg. On failure the error is
// set and nullptr returned; otherwise the caller gets a newly allocated message.
Message* SdmArea::openMessage(int mode, uint32_t number) {
    if (mode == kMsgCreate) {
        if (number != 0) {
            apiErrorf(kErrBadArgument, "%s: messages are only created at the end", path_.c_str());
            return nullptr;
        }
        // Nothing touches the disk yet: the first write() makes the file, so a message that is
        // never written leaves nothing behind.
        return new SdmMessage(this, mode);
    }
    if (number == 0 || number > numbers_.size()) {
        apiErrorf(kErrNoSuchMessage, "%s: no message %u", path_.c_str(), number);
        return nullptr;
    }
    auto* msg = new SdmMessage(this, mode);
    msg->fileNumber_ = numbers_[number - 1];
    msg->fileName_ = fileName(msg->fileNumber_);
    int fd = ::open(msg->fileName_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    if (!ok) {
        if (errno == ENOENT)
            apiErrorf(kErrNoSuchMessage, "%s: message file gone", msg->fileName_.c_str());
        else
            ioError("read the message", msg->fileName_);
    } else {
        // Most messages fit the first read; only larger ones ask for the size.
        msg->file_.resize(kFirstRead);
        ssize_t n;
        do {
            n = pread(fd, msg->file_.data(), kFirstRead, 0);
        } while (n < 0 && errno == EINTR);
        struct stat st;
        // For a file of 20000 bytes the first read gives 16384, the buffer grows to 20000 and the
        // second read fetches the other 3616.
        if (n == static_cast<ssize_t>(kFirstRead)) {
            if (fstat(fd, &st) != 0) {
                n = -1;
            } else if (st.st_size > kMaxFileSize) {
                apiErrorf(kErrCorrupt, "%s: message file too large", msg->fileName_.c_str());
                ok = false;
            } else if (st.st_size > static_cast<off_t>(kFirstRead)) {
                msg->file_.resize(static_cast<size_t>(st.st_size));
                ssize_t more = preadAll(fd, msg->file_.data() + kFirstRead,
                                        msg->file_.size() - kFirstRead, kFirstRead);
                n = more < 0 ? -1 : n + more;
            }
        }
        // The size check has already reported its error; the empty branch keeps it from being
        // replaced by another one.
        if (!ok) {
        } else if (n < 0) {
            ioError("read the message", msg->fileName_);
            ok = false;
        } else if (static_cast<size_t>(n) < kFileHeaderSize) {
            apiErrorf(kErrCorrupt, "%s: file shorter than a message header",
                      msg->fileName_.c_str());
            ok = false;
        } else {
            // The buffer must end where the file ends, or the unused zeros of the first read would
            // count as body: a 500-byte file keeps 500 bytes, 310 of them body.
            msg->file_.resize(static_cast<size_t>(n));
        }
    }
    if (fd >= 0) ::close(fd);
    if (!ok) {
        delete msg;
        return nullptr;
    }
    std::string_view body(reinterpret_cast<const char*>(msg->file_.data()) + kFileHeaderSize,
                          msg->file_.size() - kFileHeaderSize);
    // A file of exactly 190 bytes is a valid message without a body; body_ then stays unset and
    // both lengths are reported as 0.
    msg->hasBody_ = !body.empty();
    if (msg->hasBody_) msg->body_ = splitBody(body);
    return msg;
}

// While a message is being created this is the announced total, not the number of bytes written so
// far.
int32_t SdmMessage::textLength() {
    if (mode_ == kMsgCreate) return static_cast<int32_t>(textTotal_);
    return hasBody_ ? static_cast<int32_t>(body_.textLength) : 0;
}

int32_t SdmMessage::controlLength() {
    if (mode_ == kMsgCreate) {
        apiErrorf(kErrBadArgument, "%s: message not open for reading", area_->path().c_str());
        return -1;
    }
    return hasBody_ ? static_cast<int32_t>(body_.control.size()) : 0;
}

// Returns the number of text bytes copied, without adding a NUL. Header and control are filled in
// before the text is looked at, so a call with textBytes 0 still delivers them.
int32_t SdmMessage::read(MsgHeader* header, uint32_t textOffset, uint32_t textBytes, char* text,
                         uint32_t controlBytes, char* control) {
    if (mode_ == kMsgCreate) {
        apiErrorf(kErrBadArgument, "%s: message not open for reading", area_->path().c_str());
        return -1;
    }
    if (header != nullptr) {
        std::string_view ctl = hasBody_ ? std::string_view(body_.control) : std::string_view();
        *header = decodeFileHeader(file_.data(), ctl, time(nullptr));
    }
    if (controlBytes > 0 && hasBody_) {
        size_t n = std::min<size_t>(controlBytes, body_.control.size());
        memcpy(control, body_.control.data(), n);
    }
    if (!hasBody_ || textOffset >= body_.textLength || textBytes == 0) return 0;
    // With 100 bytes of text, offset 90 and room for 50, 10 bytes are copied.
    size_t n = std::min<size_t>(textBytes, body_.textLength - textOffset);
    // textStart counts from the start of the body, so the file header has to be added.
    memcpy(text, file_.data() + kFileHeaderSize + body_.textStart + textOffset, n);
    return static_cast<int32_t>(n);
}

// Destroying a message whose announced text is incomplete throws it away; close() must come first
// to keep it.
SdmMessage::~SdmMessage() {
    if (new_.fd >= 0) sd()->discard(new_);
}

// Ends the body with a NUL unless the last piece of text already brought one, so none is doubled.
bool SdmMessage::writeNul() {
    if (lastWasNul_) return true;
    char nul = 0;
    if (!pwriteAll(new_.fd, &nul, 1, writePos_)) {
        sd()->ioError("write a message", sd()->path());
        return false;
    }
    ++writePos_;
    lastWasNul_ = true;
    return true;
}

// The NUL goes in before the file gets its name, so no N.msg appears with an unterminated body.
// finished_ is set first, which stops close() from finishing a second time, even after a failure.
bool SdmMessage::finish() {
    finished_ = true;
    SdmArea* a = sd();
    if (!writeNul()) {
        abandon();
        return false;
    }
    // While the area holds messages back, the file is handed over to it and gets no name here.
    if (a->holding_) return a->keepHeld(new_);
    if (!a->nameFile(new_, fileNumber_)) {
        abandon();
        return false;
    }
    fileName_ = a->fileName(fileNumber_);
    return true;
}

// With finished_ set, a later write() cannot mistake the message for an unstarted one and create a
// second file.
void SdmMessage::abandon() {
    finished_ = true;
    sd()->discard(new_);
}

int SdmMessage::write(int append, const MsgHeader* header, const char* text, uint32_t textLength,
                      uint32_t totalTextLength, uint32_t controlLength, const char* control) {
    SdmArea* a = sd();
    if (mode_ == kMsgRead) {
        apiErrorf(kErrBadArgument, "%s: message opened for reading only", a->path().c_str());
        return -1;
    }
    if (mode_ == kMsgCreate && new_.fd < 0 && !finished_) {
        if (header == nullptr) {
            apiErrorf(kErrBadArgument, "%s: the first write needs the header", a->path().c_str());
            return -1;
        }
        if (!a->createUnnamed(new_)) return -1;
        uint8_t raw[kFileHeaderSize];
        encodeFileHeader(*header, raw);
        std::string bytes(reinterpret_cast<char*>(raw), sizeof raw);
        bytes += bodyPrefix(*header, std::string_view(control, controlLength), a->echo());
        bytes.append(text, textLength);
        // A total smaller than the first piece is raised to it: 0 announced with 300 bytes given
        // makes 300, and the message finishes in this call. With 1000 announced it stays open for
        // 700 more.
        textTotal_ = std::max(totalTextLength, textLength);
        if (!pwriteAll(new_.fd, bytes.data(), bytes.size(), 0)) {
            a->ioError("write a message", a->path());
            abandon();
            return -1;
        }
        writePos_ = bytes.size();
        textWritten_ = textLength;
        lastWasNul_ = textLength > 0 && text[textLength - 1] == '\0';
        if (textWritten_ >= textTotal_ && !finish()) return -1;
        return 0;
    }
    if (mode_ == kMsgCreate) {
        if (header != nullptr || controlLength != 0 || (append == 0 && textLength != 0)) {
            apiErrorf(kErrBadArgument, "%s: only text can follow the first write",
                      a->path().c_str());
            return -1;
        }
        // Tested before finished_, so an empty write after completion is accepted.
        if (textLength == 0) return 0;
        if (finished_) {
            apiErrorf(kErrBadArgument, "%s: text longer than announced (%u bytes)",
                      a->path().c_str(), textTotal_);
            return -1;
        }
        if (!pwriteAll(new_.fd, text, textLength, writePos_)) {
            a->ioError("write a message", a->path());
            abandon();
            return -1;
        }
        writePos_ += textLength;
        textWritten_ += textLength;
        lastWasNul_ = text[textLength - 1] == '\0';
        if (textWritten_ >= textTotal_ && !finish()) return -1;
        return 0;
    }
    // An existing message: its 190-byte header is rewritten, the body stays.
    if (textLength != 0 || controlLength != 0) {
        apiErrorf(kErrBadArgument, "%s: only the header of a stored message can be rewritten",
                  a->path().c_str());
        return -1;
    }
    if (header == nullptr) return 0;
    uint8_t raw[kFileHeaderSize];
    encodeRewrittenHeader(*header, file_.data(), raw, time(nullptr));
    // Without O_CREAT, a message deleted since it was opened does not come back as a bare header.
    int fd = ::open(fileName_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            apiErrorf(kErrNoSuchMessage, "%s: message file gone", fileName_.c_str());
        else
            a->ioError("rewrite a message header", fileName_);
        return -1;
    }
    bool ok = pwriteAll(fd, raw, sizeof raw, 0);
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        a->ioError("rewrite a message header", fileName_);
        return -1;
    }
    // Updated only after success: read() then shows the new header, and the next rewrite compares
    // dates with what is stored.
    memcpy(file_.data(), raw, sizeof raw);
    return 0;
}

int SdmMessage::close() {
    // Closed before the announced text was complete: the text ends here.
    if (new_.fd >= 0 && !finished_) return finish() ? 0 : -1;
    return 0;
}

}  // namespace tanvik::sdm
