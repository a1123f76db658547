// The *.MSG engine's area and message objects, shared by sdm_area.cpp (the
// directory, numbering, the high-water file) and sdm_message.cpp (reading
// and writing one message).
//
// A new message is written into a file without a name (or, where the file
// system cannot do that, under a hidden temporary name) and gets its N.msg
// name only once it is whole, with a link that fails when the name is taken:
// other programs never see a half-written or empty message file, and a run
// killed in the middle leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "msgbase/area_engine.h"
#include "msgbase/sdm/sdm_format.h"

namespace tanvik::sdm {

class SdmArea;

// A written message file that has no N.msg name yet.
struct UnnamedFile {
    int fd = -1;
    std::string tempName;  // empty for a file without a name at all
};

class SdmMessage : public Message {
  public:
    SdmMessage(Area* area, int mode) : Message(area), mode_(mode) {}
    ~SdmMessage() override;

    int32_t textLength() override;
    int32_t controlLength() override;
    int32_t read(MsgHeader* header, uint32_t textOffset, uint32_t textBytes, char* text,
                 uint32_t controlBytes, char* control) override;
    int write(int append, const MsgHeader* header, const char* text, uint32_t textLength,
              uint32_t totalTextLength, uint32_t controlLength, const char* control) override;
    int close() override;

    SdmArea* sd() const;
    bool writeNul();
    // The text is complete: the file gets its name (or is held).
    bool finish();
    // A write failed: the file goes without ever having had a name.
    void abandon();

    int mode_;
    uint32_t fileNumber_ = 0;
    std::string fileName_;
    std::vector<uint8_t> file_;  // the whole file, for messages opened to read
    SplitBody body_;
    bool hasBody_ = false;
    // A new message while it is written.
    UnnamedFile new_;
    uint64_t writePos_ = 0;
    bool lastWasNul_ = false;
    bool finished_ = false;
    uint32_t textTotal_ = 0;
    uint32_t textWritten_ = 0;
};

class SdmArea : public Area {
  public:
    SdmArea(std::string path, bool echo) : Area(std::move(path), echo) {}
    ~SdmArea() override;

    bool openDirectory(int mode);
    bool scan();
    std::string fileName(uint32_t fileNumber) const;
    bool loadHighWater();
    bool writeHighWaterFile();

    int lock() override { return 0; }
    int setLimits(uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t count() override { return static_cast<uint32_t>(numbers_.size() + held_.size()); }
    uint32_t highest() override { return count(); }
    uint32_t nextUid() override {
        uint32_t next = numbers_.empty() ? 1 : numbers_.back() + 1;
        return echo_ && next < 2 ? 2 : next;
    }
    uint32_t highWater() override;
    int setHighWater(uint32_t number) override;
    uint32_t numberToUid(uint32_t number) override;
    uint32_t uidToNumber(uint32_t uid, int rounding) override;
    Message* openMessage(int mode, uint32_t number) override;
    int flush() override;
    int kill(uint32_t number) override;
    int killUids(const std::vector<uint32_t>& uids) override;
    void hold(bool on) override { holding_ = on; }
    int commit() override;
    int dropNewest() override;
    uint32_t newCount() const override {
        return static_cast<uint32_t>(added_.size() + held_.size());
    }
    int close() override;

    // A file for a new message, not yet named.
    bool createUnnamed(UnnamedFile& file);
    // Names a whole message file N.msg with the next free number.
    bool nameFile(UnnamedFile& file, uint32_t& fileNumber);
    void discard(UnnamedFile& file);
    // Keeps a whole message file unnamed until commit.
    bool keepHeld(UnnamedFile& file);
    void ioError(const char* what, const std::string& name);

    std::tuple<dev_t, ino_t, bool> key_{};
    bool registered_ = false;
    std::vector<uint32_t> numbers_;                       // file numbers, ascending
    std::unordered_map<uint32_t, std::string> oddNames_;  // names other than "N.msg"
    bool highWaterLoaded_ = false;
    bool highWaterDirty_ = false;
    bool highWaterFileOk_ = true;  // 1.msg absent or holding the mark
    uint32_t highWaterUid_ = 0;
    bool holding_ = false;
    std::vector<UnnamedFile> held_;
    std::vector<uint32_t> added_;  // file numbers this program named, oldest first
    uint32_t tempCounter_ = 0;
    bool unsynced_ = false;  // files added or removed since the last sync
};

}  // namespace tanvik::sdm
